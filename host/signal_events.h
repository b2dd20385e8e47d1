#pragma once

#include <csignal>

namespace quorvia::host {

// SIGINT, SIGTERM and SIGHUP as readable events on a descriptor, so each
// host's main loop sees them in turn with its other work.
// block_host_signals() must run before any thread starts, so that every
// thread inherits the mask and only the main loop receives them; it also
// ignores SIGPIPE, as a browser may close its connection at any time.
void block_host_signals();

class SignalEvents {
 public:
  SignalEvents();
  ~SignalEvents();
  SignalEvents(const SignalEvents&) = delete;
  SignalEvents& operator=(const SignalEvents&) = delete;

  int fd() const { return fd_; }
  // The next pending signal's number, 0 when none is pending.
  int take();
  // Handles every pending signal as all hosts do: SIGHUP reads the regional
  // settings again; true when SIGINT or SIGTERM asked the host to end.
  bool take_stop_request();

 private:
  int fd_;
};

// What every host does on SIGHUP: the regional settings may have changed.
void reload_regional_settings();

}  // namespace quorvia::host
