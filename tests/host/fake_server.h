/*
 * Stands a server up in memory: starting the listener opens no socket and only settles a port
 * number, and the session count is a plain number that a test sets. A changed count or a log line
 * goes straight to the registered observer, on the thread that called, with the mutex still held.
 * An observer must therefore not call back into set_sessions(), log() or set_observer() from its
 * handler, since std::mutex is not recursive.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "host/server.h"

namespace quorvia::host::testing {

// Stands in for the web layer: records what the host asked of it and lets
// a test play sessions coming and going on any thread.
class FakeServer : public Server {
 public:
  std::string description() const override { return "My Intraweb Application"; }
  std::string app_name() const override { return "MyIWApp"; }
  std::string bound_ip() const override { return bound; }
  std::string bound;  // what bound_ip() answers
  void set_observer(web::ServerObserver* o) override {
    std::lock_guard lock(mutex_);
    observer_ = o;
  }
  void set_request_logging(bool on) override { logging = on; }
  void start_listener() override {
    // Thrown before port_ and listening are touched, so a failed start leaves both as they were.
    if (fail_start) throw std::system_error(EADDRINUSE, std::system_category(), "bind");
    // A port set beforehand is kept; 0 becomes 43210, as if the system had assigned it.
    if (port_ == 0) port_ = 43210;
    listening = true;
  }
  void stop_listener() override { listening = false; }
  int port() const override { return port_; }
  std::size_t session_count() const override { return sessions_; }
  std::size_t active_session_count() const override { return active; }
  std::atomic<std::size_t> active{0};  // what active_session_count() answers
  void clear_sessions() override { set_sessions(0); }
  void shutdown() override {
    listening = false;
    set_sessions(0);
    ++shutdowns;
  }

  void set_sessions(std::size_t n) {
    std::lock_guard lock(mutex_);
    // Setting the count it already has notifies nobody.
    if (n == sessions_) return;
    sessions_ = n;
    if (observer_ != nullptr) observer_->session_count_changed(n);
  }
  void log(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (observer_ != nullptr && logging) observer_->log_line(line);
  }

  int port_ = 0;
  bool fail_start = false;
  std::atomic<bool> logging{false};
  std::atomic<bool> listening{false};
  std::atomic<int> shutdowns{0};

 private:
  mutable std::mutex mutex_;
  web::ServerObserver* observer_ = nullptr;
  std::size_t sessions_ = 0;
};

}  // namespace quorvia::host::testing
