#pragma once

#include <functional>
#include <memory>
#include <string>

#include "web/browser_kind.h"
#include "web/iw_app_form.h"

namespace quorvia::web {

class TIWApplication;

// OnNewSession: VMainForm is empty on entry; a handler that leaves it empty
// lets the web layer create the page from the main form class.
using TOnNewSessionEvent =
    std::function<void(TIWApplication& ASession, std::unique_ptr<TIWAppForm>& VMainForm)>;
using TOnCloseSessionEvent = std::function<void(TIWApplication& ASession)>;

// The application-wide settings the web layer reads. These are the starting
// values; an application's controller sets its stored ones in its own
// constructor. This web layer always tracks sessions in the URL, shows a
// fault in an alert, keeps the browser from going back ("history.go(1);"),
// and has no secure listener, authentication, extra headers or redirects:
// the settings that would choose otherwise are not here.
class TIWServerControllerBase {
 public:
  TIWServerControllerBase();
  virtual ~TIWServerControllerBase();
  TIWServerControllerBase(const TIWServerControllerBase&) = delete;
  TIWServerControllerBase& operator=(const TIWServerControllerBase&) = delete;

  std::string AppName;
  std::string Description;
  std::string ExecCmd = "EXEC";
  std::string StartCmd;     // empty: the root "/" starts a session
  int SessionTimeout = 10;  // minutes
  bool ShowResyncWarning = true;
  TIWBrowsers SupportedBrowsers{brIE, brNetscape6, brOpera};
  int Port = 8888;      // 0: the system chooses, and the chosen port is written back
  std::string BoundIP;  // empty: all local addresses
  // Searched for "IWError.html"; the executable's folder + "Templates/".
  std::string TemplateDir;

  TOnNewSessionEvent OnNewSession;
  TOnCloseSessionEvent OnCloseSession;

  // The class of every session's main page, handed over by the runner.
  FormClass MainFormClass = nullptr;
};

// The controller class, as the runner is handed it.
using ControllerClass = std::unique_ptr<TIWServerControllerBase> (*)();

}  // namespace quorvia::web
