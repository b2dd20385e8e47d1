// Linked into quorvia, which has no Qt: a desktop start hands the process
// over to quorvia-desktop, and without it gets the console host.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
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

// The command line by value, as the window host takes its own copy.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::unique_ptr<Host> make_window_host(DesktopHostState&, Server&, CommandLine, SignalEvents&, int&,
                                       char** argv) {
  const std::string program = desktop_program();
  if (program.empty()) return nullptr;
  // The signals the host blocked would stay blocked across exec; the desktop
  // program blocks them again itself.
  sigset_t none, blocked;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &blocked);
  ::execv(program.c_str(), argv);
  pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
  return nullptr;  // it could not be run: the console host serves instead
}

ShowMessage make_window_message_box(int&, char**) {
  return nullptr;
}

}  // namespace quorvia::host
