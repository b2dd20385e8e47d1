#pragma once

#include <cstddef>
#include <string>

#include "web/web_layer.h"

namespace quorvia::host {

// The server as the hosts drive it: its controller's settings, the listener
// and the sessions. WebLayerServer is the web layer's; the hosts' tests give
// a fake.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::string description() const = 0;  // the controller's Description
  virtual std::string app_name() const = 0;     // the controller's AppName
  virtual std::string bound_ip() const = 0;     // empty: all local addresses

  virtual void set_observer(web::ServerObserver* observer) = 0;
  virtual void set_request_logging(bool on) = 0;
  // Throws web::ListenError or std::system_error.
  virtual void start_listener() = 0;
  virtual void stop_listener() = 0;
  // The configured Port before the listener starts, the port listened on after.
  virtual int port() const = 0;
  virtual std::size_t session_count() const = 0;
  // Those that served a request in the last minute: in use.
  virtual std::size_t active_session_count() const = 0;
  virtual void clear_sessions() = 0;
  // Listener stopped, sweep stopped, every live session ended. Idempotent.
  virtual void shutdown() = 0;
};

}  // namespace quorvia::host
