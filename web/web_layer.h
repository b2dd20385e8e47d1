#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/http/http_listener.h"
#include "web/metrics.h"
#include "web/server_controller_base.h"

namespace quorvia::web {

// Told of what happens inside the web layer. Called on whichever thread it
// happens on; a host hands the calls to its own main thread.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  virtual void session_count_changed(std::size_t count) = 0;
  // One line per request while request logging is on, e.g. "New session: " +
  // identifier, "Execute: " + identifier.
  virtual void log_line(const std::string& line) = 0;
};

struct WebLayerOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  // Period of the expiry sweep; it also stops at once at shutdown.
  std::chrono::milliseconds sweep_period{std::chrono::seconds(60)};
  // Bounds on what one HTTP client may hold.
  ListenerLimits limits;
  // The first two hex digits of every session identifier; none: all random.
  std::optional<std::uint8_t> instance_tag = std::nullopt;
};

// The web layer as a host sees it: the controller, the live sessions with
// their expiry sweep, and the HTTP listener.
class WebLayer {
 public:
  // Starts the expiry sweep.
  explicit WebLayer(WebLayerOptions options = {});
  // Stops the listener and the sweep and ends every live session.
  ~WebLayer();
  WebLayer(const WebLayer&) = delete;
  WebLayer& operator=(const WebLayer&) = delete;

  // Creates the one controller (starting values, then its stored settings)
  // and hands it the main form class.
  void create_controller(ControllerClass controller_class, FormClass main_form);
  TIWServerControllerBase& controller();

  void set_observer(ServerObserver* observer);  // nullptr: nobody is told
  void set_request_logging(bool on);

  // Listens on the controller's Port at its BoundIP, or on all local
  // addresses when BoundIP is empty; Port 0 lets the system choose, and the
  // chosen port is written back to Port. After stop_listener() it starts
  // again. Throws ListenError, or std::system_error for another failed
  // system call.
  void start_listener();
  void stop_listener();  // in-flight requests finish; new ones are refused
  int port() const;      // the controller's Port

  std::size_t session_count() const;  // sessions that exist, busy ones too
  // Sessions that served a request in the last minute, busy ones too: those
  // whose users are still there (quorvia_sessions_active).
  std::size_t active_session_count() const;
  // What the layer counts: sessions, requests, presses, faults; a host adds
  // its own and serves them (MetricsHandler).
  MetricsRegistry& metrics();
  void clear_sessions();  // ends every live (not busy) session
  void stop_sweep();
  // The end of the program: listener stopped, sweep stopped, every live
  // session ended (its TUserSession before its page). Idempotent.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvia::web
