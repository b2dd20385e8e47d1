#pragma once

#include "web/web_layer.h"

namespace quorvia::host {

// The stand-alone runner, in two stages. Preparation: the settings checked
// (host/settings.h), the web layer with its expiry sweep, then the
// controller made from controller_class and handed main_form. Hosting: the
// service shell when service mode is chosen, else the desktop host, in a
// window when there is a display and the program has one (quorvia hands
// over to quorvia-desktop for it) and else on the console. A failure in
// either stage is appended to the failure log (quorvia.err, where
// host/state_folder.h says) and gives status 1. start must be false: the
// runner always picks and runs the host itself.
//
// read_regional_settings, when given, runs before anything else and again on
// every SIGHUP: the application's answer to changed regional settings.
//
// QUORVIA_PORT, when set, is the controller's Port (0 to 65535; 0 lets the
// system choose) before the listener starts.
int IWRun(int& argc, char** argv, web::FormClass main_form, web::ControllerClass controller_class,
          bool start, void (*read_regional_settings)() = nullptr);

}  // namespace quorvia::host
