/*
 * Answers the host's questions about settings by reading the controller's fields anew at every
 * call and returning each one by value.
 */
#include "host/web_layer_server.h"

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
int WebLayerServer::ssl_port() const {
  return web_.controller().SSLPort;
}

}  // namespace quorvia::host
