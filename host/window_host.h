#pragma once

#include <memory>

#include "host/command_line.h"
#include "host/desktop_host_state.h"
#include "host/host.h"
#include "host/message_box.h"
#include "host/signal_events.h"

namespace quorvia::host {

// The desktop host window, when the program was built with it (else
// nullptr). argc must outlive the host.
std::unique_ptr<Host> make_window_host(DesktopHostState& state, HostedServer& server,
                                       CommandLine command_line, SignalEvents& signals, int& argc,
                                       char** argv);

// Message boxes on the display, when the program was built with them (else
// nullptr).
ShowMessage make_window_message_box(int& argc, char** argv);

}  // namespace quorvia::host
