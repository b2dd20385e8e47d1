#pragma once

#include <memory>

#include "host/host.h"
#include "host/interactive/interactive_host_state.h"
#include "host/message_box.h"
#include "host/settings.h"
#include "host/signal_events.h"

namespace quorvia::host {

// quorvia, which links no Qt, becomes quorvia-desktop with the same
// arguments, and returns only when there is none to become; quorvia-desktop
// returns at once.
void hand_over_to_window_program(char** argv);

// The desktop host window: in quorvia-desktop the Qt window (argc must
// outlive the host), in quorvia nullptr.
std::unique_ptr<Host> make_window_host(InteractiveHostState& state, Server& server,
                                       Settings settings, SignalEvents& signals, int& argc,
                                       char** argv);

// Message boxes on the display in quorvia-desktop; nullptr in quorvia.
ShowMessage make_window_message_box(int& argc, char** argv);

}  // namespace quorvia::host
