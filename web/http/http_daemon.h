#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "web/http/connection_book.h"
#include "web/http/http_message.h"
#include "web/http/listener_limits.h"

struct MHD_Daemon;

namespace quorvia::web {

// What every thread of a listener changes at each connection: each counter
// on a cache line of its own.
struct ConnectionCounts {
  alignas(64) std::atomic<unsigned> open{0};  // accepted and not yet closed
  // Of those, the ones kept open between requests, waiting for the next.
  alignas(64) std::atomic<unsigned> idle{0};
  alignas(64) std::atomic<std::uint64_t> refused{0};  // closed at once at the cap
  // Waiting or idle connections closed to make way for a new one.
  alignas(64) std::atomic<std::uint64_t> evicted{0};
};

// One libmicrohttpd daemon without a listening socket: it serves the
// connections handed to it, on the thread that calls run(), keeps where
// each stands in its book of the roster, and gives each one's place in
// `counts.open` (and in its address's count) back when it closes.
class HttpDaemon {
 public:
  // Throws std::system_error when the daemon cannot start.
  HttpDaemon(const RequestHandler& handler, const ListenerLimits& limits, int port,
             ConnectionCounts& counts, ConnectionRoster& roster, ConnectionBook& book);
  ~HttpDaemon();
  HttpDaemon(const HttpDaemon&) = delete;
  HttpDaemon& operator=(const HttpDaemon&) = delete;

  // Readable when run() has work.
  int epoll_fd() const noexcept { return epoll_fd_; }
  // Takes over `fd`, whose place in `counts.open` (and, with a per-address
  // bound, in `key`'s count) is taken already, with `tracked` when its
  // thread's book lists it already; one the daemon cannot take is closed
  // and its places given back.
  void add_connection(int fd, const sockaddr* address, socklen_t length, const AddressKey& key,
                      TrackedConnection* tracked = nullptr) noexcept;
  // Milliseconds until run() has a timeout to act on; -1 for none.
  int timeout_ms() const noexcept;
  void run() noexcept;

 private:
  struct Callbacks;
  bool keeps() const noexcept { return limits_.keep_alive.count() > 0; }
  bool by_address() const noexcept { return limits_.max_connections_per_address > 0; }
  const RequestHandler& handler_;
  const ListenerLimits limits_;
  const int port_;
  ConnectionCounts& counts_;
  ConnectionRoster& roster_;
  ConnectionBook& book_;
  MHD_Daemon* daemon_ = nullptr;
  int epoll_fd_ = -1;
  // Set while a connection is handed over: whether it started, so a failed
  // hand-over that never reports closing gives its place back.
  bool started_ = false;
  int added_fd_ = -1;
  AddressKey added_key_{};
  TrackedConnection* added_tracked_ = nullptr;
};

}  // namespace quorvia::web
