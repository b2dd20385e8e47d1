/*
 * Fetches the controller's texts anew on each call and rewords one listener start failure in terms
 * of the setting behind it.
 */
#include "host/web_layer_server.h"

#include <system_error>

#include "web/http/http_listener.h"
#include "web/server_controller_base.h"

namespace quorvia::host {

std::string WebLayerServer::description() const {
  return web_.controller().Description;
}
std::string WebLayerServer::app_name() const {
  return web_.controller().AppName;
}
std::string WebLayerServer::bound_ip() const {
  return web_.controller().BoundIP;
}
void WebLayerServer::start_listener() {
  try {
    web_.start_listener();
  } catch (const std::system_error& e) {
    // Only an address this machine lacks is reworded; any other system_error goes on to the caller
    // unchanged.
    if (e.code() != std::errc::address_not_available) throw;
    throw web::ListenError("QUORVIA_BOUND_IP must be an address of this machine, not \"" +
                           bound_ip() + "\".");
  }
}

}  // namespace quorvia::host
