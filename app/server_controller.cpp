#include "app/server_controller.h"

namespace quorvia::app {

using namespace quorvia::web;

TIWServerController::TIWServerController() {
  // The stored settings; everything else keeps its starting value. The
  // others stored (tmURL, HistoryEnabled false, RestrictIPs false, smAlert,
  // ciNone, SSLPort 0) are what the web layer always does, so none is set.
  AppName = "MyIWApp";
  Description = "My Intraweb Application";
  ExecCmd = "EXEC";
  StartCmd = "";
  SessionTimeout = 10;
  ShowResyncWarning = true;
  SupportedBrowsers = TIWBrowsers{brIE, brNetscape6};
  Port = 0;
  OnNewSession = [this](TIWApplication& ASession, std::unique_ptr<TIWAppForm>& VMainForm) {
    IWServerControllerBaseNewSession(ASession, VMainForm);
  };
}

void TIWServerController::IWServerControllerBaseNewSession(
    TIWApplication& ASession, std::unique_ptr<TIWAppForm>& /*VMainForm*/) {
  ASession.SessionData = std::make_unique<TUserSession>();
}

}  // namespace quorvia::app
