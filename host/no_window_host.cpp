// Linked instead of desktop/ when the program is built without Qt: every
// desktop start then gets the console host.
#include "host/window_host.h"

namespace quorvia::host {

std::unique_ptr<Host> make_window_host(DesktopHostState&, HostedServer&, CommandLine, SignalEvents&,
                                       int&, char**) {
  return nullptr;
}

ShowMessage make_window_message_box(int&, char**) {
  return nullptr;
}

}  // namespace quorvia::host
