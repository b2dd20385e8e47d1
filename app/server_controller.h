#pragma once

#include <memory>

#include "web/iw_application.h"
#include "web/server_controller_base.h"

namespace quorvia::app {

using web::TIWAppForm;
using web::TIWApplication;
using web::TIWServerControllerBase;
using web::TObject;

// The program's per-session record; nothing reads it.
class TUserSession : public TObject {};

// The program's controller: its stored settings and the new-session handler.
class TIWServerController : public TIWServerControllerBase {
 public:
  TIWServerController();

  // Gives the session its TUserSession; leaves VMainForm empty so the web
  // layer creates the main page itself.
  void IWServerControllerBaseNewSession(TIWApplication& ASession,
                                        std::unique_ptr<TIWAppForm>& VMainForm);
};

}  // namespace quorvia::app
