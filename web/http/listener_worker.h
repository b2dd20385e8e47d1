#pragma once

#include <atomic>
#include <thread>

#include "web/http/http_daemon.h"

namespace quorvia::web {

// One thread of the listener with a daemon of its own. It waits on its
// group's listening socket exclusively beside the group's other threads (the
// kernel wakes one idle thread per connection, never all), accepts one
// connection at a wake and serves it on its own daemon, so a connection is
// served where it was accepted.
class ListenerWorker {
 public:
  // Throws std::system_error when the daemon or the thread's wait set
  // cannot be made.
  ListenerWorker(int listen_fd, const RequestHandler& handler, const ListenerLimits& limits,
                 int port, ConnectionCounts& counts, ConnectionRoster& roster,
                 ConnectionBook& book);
  ~ListenerWorker();
  ListenerWorker(const ListenerWorker&) = delete;
  ListenerWorker& operator=(const ListenerWorker&) = delete;

  // Starts the thread; throws std::system_error when it cannot.
  void start();
  // Makes the thread let go of the listening socket; it goes on serving the
  // connections it has.
  void quiesce() noexcept;
  // Waits until the thread has let go of the listening socket.
  void wait_quiesced() noexcept;
  // Ends the thread. Its daemon, with what connections are left, ends with
  // the worker.
  void finish() noexcept;

 private:
  enum Phase : int { kServing, kQuiescing, kStopping };
  void run() noexcept;
  // Accepts one queued connection, if any; false when the system is out of
  // descriptors or memory for it.
  bool accept_one() noexcept;
  // Whether a new connection from `key` may have a place, a waiting or idle
  // one making way for it where needed.
  bool admit(const AddressKey& key) noexcept;
  void wake() const noexcept;

  const int listen_fd_;  // shared with the other threads of its group
  const unsigned max_connections_;
  const unsigned max_per_address_;
  const unsigned leaving_room_;
  ConnectionCounts& counts_;
  ConnectionRoster& roster_;
  HttpDaemon daemon_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: the thread is told to look at phase_
  std::atomic<int> phase_{kServing};
  std::atomic<bool> quiesced_{false};
  std::thread thread_;
};

}  // namespace quorvia::web
