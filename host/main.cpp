/*
 * Hands the runner the application's form and controller classes and its regional settings reader;
 * start is false because IWRun() treats true as a start-up failure.
 */
#include "app/quorvia.h"
#include "app/regional_settings.h"
#include "app/server_controller.h"
#include "host/iw_init_stand_alone.h"
#include "web/iw_app_form.h"
#include "web/server_controller_base.h"

int main(int argc, char** argv) {
  using namespace quorvia::web;
  using quorvia::app::TIWServerController;
  using quorvia::app::TQuorvia;
  return quorvia::host::IWRun(argc, argv, construct<TQuorvia, TIWAppForm>,
                              construct<TIWServerController, TIWServerControllerBase>, false,
                              &quorvia::app::read_regional_settings);
}
