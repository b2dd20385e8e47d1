#pragma once

#include "web/web_layer.h"

namespace quorvia::host {

// The stand-alone runner, in the order it works: the command line and the
// settings read (host/settings.h); --help and --version answered; with a
// display, quorvia hands over to quorvia-desktop, which has the window;
// the web layer with its expiry sweep, the controller made from
// controller_class and handed main_form, and the metrics listener; then
// the service shell when service mode is chosen, else the desktop host, in
// a window when there is a display and the program has one, and else on the
// console. A failure is appended to the failure log (quorvia.err, where
// host/state_folder.h says) and gives status 1. start, the design's start
// flag, is always false and read by nothing.
//
// read_regional_settings, when given, runs before the web layer is made and
// again on every SIGHUP: the application's answer to changed regional
// settings.
//
// QUORVIA_PORT and QUORVIA_BOUND_IP, when set, are the controller's Port
// and BoundIP before the listener starts.
int IWRun(int& argc, char** argv, web::FormClass main_form, web::ControllerClass controller_class,
          bool start, void (*read_regional_settings)() = nullptr);

}  // namespace quorvia::host
