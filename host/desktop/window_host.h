#pragma once

#include <memory>

#include "host/command_line.h"
#include "host/desktop/desktop_host_state.h"
#include "host/host.h"
#include "host/message_box.h"
#include "host/signal_events.h"

namespace quorvia::host {

// The desktop host window. In quorvia-desktop, the Qt window (argc must
// outlive the host); in quorvia, which links no Qt, the hand-over: the
// process becomes quorvia-desktop with the same arguments, and only when
// there is none to become is nullptr returned.
std::unique_ptr<Host> make_window_host(DesktopHostState& state, Server& server,
                                       CommandLine command_line, SignalEvents& signals, int& argc,
                                       char** argv);

// Message boxes on the display in quorvia-desktop; nullptr in quorvia.
ShowMessage make_window_message_box(int& argc, char** argv);

}  // namespace quorvia::host
