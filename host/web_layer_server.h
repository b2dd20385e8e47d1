/*
 * Adapts a web::WebLayer to the Server interface that the hosts work with. Control calls, the port
 * and the session counts are forwarded inline, while the texts come from the layer's controller.
 * It caches nothing, so each answer reflects the layer's present state.
 */
#pragma once

#include "host/server.h"
#include "web/web_layer.h"

namespace quorvia::host {

// The real web layer behind the hosts, its settings read from the controller.
class WebLayerServer : public Server {
 public:
  explicit WebLayerServer(web::WebLayer& web) : web_(web) {}
  std::string description() const override;
  std::string app_name() const override;
  std::string bound_ip() const override;
  void set_observer(web::ServerObserver* observer) override { web_.set_observer(observer); }
  void set_request_logging(bool on) override { web_.set_request_logging(on); }
  void start_listener() override;
  void stop_listener() override { web_.stop_listener(); }
  int port() const override { return web_.port(); }
  std::size_t session_count() const override { return web_.session_count(); }
  std::size_t active_session_count() const override { return web_.active_session_count(); }
  void clear_sessions() override { web_.clear_sessions(); }
  void shutdown() override { web_.shutdown(); }

 private:
  // Held by reference and not owned, so the layer must outlive this object.
  web::WebLayer& web_;
};

}  // namespace quorvia::host
