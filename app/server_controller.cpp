/*
 * Fills in the web layer's stored settings and hooks the new-session event: the constructor
 * installs a lambda that forwards to IWServerControllerBaseNewSession, which hands the session a
 * new TUserSession to own.
 */
#include "app/server_controller.h"

namespace quorvia::app {

using namespace quorvia::web;

TIWServerController::TIWServerController() {
  // The stored settings; everything else keeps its starting value.
  AppName = "MyIWApp";
  Description = "My Intraweb Application";
  SessionTrackingMethod = tmURL;
  ExecCmd = "EXEC";
  StartCmd = "";
  SessionTimeout = 10;
  ShowResyncWarning = true;
  HistoryEnabled = false;
  SupportedBrowsers = TIWBrowsers{brIE, brNetscape6};
  RestrictIPs = false;
  ExceptionDisplayMode = smAlert;
  ComInitialization = ciNone;
  Port = 0;
  SSLPort = 0;
  // The lambda captures this, so the event may fire only while this controller is alive at the
  // same address.
  OnNewSession = [this](TIWApplication& ASession, std::unique_ptr<TIWAppForm>& VMainForm) {
    IWServerControllerBaseNewSession(ASession, VMainForm);
  };
}

void TIWServerController::IWServerControllerBaseNewSession(
    TIWApplication& ASession, std::unique_ptr<TIWAppForm>& /*VMainForm*/) {
  ASession.SessionData = std::make_unique<TUserSession>();
}

}  // namespace quorvia::app
