#include "host/iw_init_stand_alone.h"
#include "web/iw_app_form.h"
#include "web/quorvia.h"
#include "web/server_controller.h"
#include "web/server_controller_base.h"

int main(int argc, char** argv) {
  using namespace quorvia::web;
  return quorvia::host::IWRun(argc, argv, Construct<TQuorvia, TIWAppForm>,
                              Construct<TIWServerController, TIWServerControllerBase>, false);
}
