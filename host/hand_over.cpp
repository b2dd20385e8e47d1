// Linked into quorvia, which has no Qt: a desktop start hands the process
// over to quorvia-desktop, and without it gets the console host.
#include <unistd.h>

#include <string>

#include "host/desktop/window_host.h"
#include "web/executable_path.h"

namespace quorvia::host {
namespace {

// Beside this executable, as in a build folder, else where the package puts it.
std::string desktop_program() {
  const std::string folder = web::executable_folder();
  if (folder.empty()) return {};
  for (const char* relative : {"quorvia-desktop", "../libexec/quorvia/quorvia-desktop"}) {
    std::string path = folder + relative;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

void hand_over_to_window_program(char** argv) {
  const std::string program = desktop_program();
  if (program.empty()) return;
  // The host's signals stay blocked across exec: one that arrives meanwhile
  // waits for the desktop program, which blocks them too, to take it.
  ::execv(program.c_str(), argv);
  // It could not be run: the console host serves instead.
}

// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::unique_ptr<Host> make_window_host(InteractiveHostState&, Server&, Settings, SignalEvents&,
                                       int&, char**) {
  return nullptr;
}

ShowMessage make_window_message_box(int&, char**) {
  return nullptr;
}

}  // namespace quorvia::host
