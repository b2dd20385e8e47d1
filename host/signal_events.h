#pragma once

#include <csignal>
#include <functional>

namespace quorvia::host {

// SIGINT, SIGTERM and SIGHUP as readable events on a descriptor, so each
// host's main loop sees them in turn with its other work.
// block_host_signals() must run before any thread starts, so that every
// thread inherits the mask and only the main loop receives them; it also
// ignores SIGPIPE, as a browser may close its connection at any time.
void block_host_signals();

class SignalEvents {
 public:
  // on_settings_changed runs on SIGHUP, when the regional settings may have
  // changed; empty: SIGHUP changes nothing.
  explicit SignalEvents(std::function<void()> on_settings_changed = {});
  ~SignalEvents();
  SignalEvents(const SignalEvents&) = delete;
  SignalEvents& operator=(const SignalEvents&) = delete;

  int fd() const { return fd_; }
  // The next pending signal's number, 0 when none is pending.
  int take();
  // Handles every pending signal as all hosts do: SIGHUP runs
  // on_settings_changed; true when SIGINT or SIGTERM asked the host to end.
  bool take_stop_request() { return take_stop_signal() != 0; }
  // The same, telling which asked: SIGINT (which wins, as the more urgent),
  // SIGTERM, or 0 for none.
  int take_stop_signal();

 private:
  int fd_;
  std::function<void()> on_settings_changed_;
};

}  // namespace quorvia::host
