#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "web/http/listener_limits.h"

namespace quorvia::web {

class RequestHandler;
class ListenerWorker;
struct ConnectionCounts;
class ConnectionRoster;

// The listener could not start. message() is the text for the failure log,
// e.g. "Could not bind socket. Address and port are already in use.".
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The number of CPUs this process may run on (at least 1).
unsigned usable_cpus() noexcept;

// The HTTP listener: its threads in groups of up to four, each group with a
// listening socket of its own on the shared port (SO_REUSEPORT). Within a
// group the kernel hands each connection to one idle thread, which serves
// it to the end; a connection thus waits behind a busy thread only when its
// whole group is busy. Each request is answered by the handler, on the
// thread that accepted its connection, whole before the connection's next
// request is read. A connection is closed after its answer, or with
// keep_alive kept open for the next (HTTP/1.1) until it has been idle that
// long. At its cap of connections (or an address's bound) a new one takes
// the place of one that waits or idles: see ListenerLimits.
class HttpListener {
 public:
  HttpListener(const RequestHandler& handler, ListenerLimits limits);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Listens on `port` at `address`, an IPv4 or IPv6 literal, or on all
  // local addresses when it is empty (IPv6 and IPv4 where the system has
  // IPv6, else IPv4); port 0 lets the system choose. Returns the port
  // listened on. It may start again after stop(). Throws ListenError when
  // the port is taken, std::invalid_argument for an address that is no
  // literal, std::system_error for another failed system call.
  int start(int port, std::string_view address = {});
  // Refuses new connections, lets requests in flight finish (within the
  // drain time), then stops. Does nothing when not running.
  void stop() noexcept;
  bool running() const noexcept { return !workers_.empty(); }
  int port() const noexcept { return port_; }
  // Connections closed at once because the listener held its cap, since it
  // was made.
  std::uint64_t refused_connections() const noexcept;
  // Waiting or idle connections closed to make way for a new one at the cap
  // or an address's bound, since it was made.
  std::uint64_t evicted_connections() const noexcept;

 private:
  void close_listen_sockets() noexcept;

  const RequestHandler& handler_;
  ListenerLimits limits_;
  std::unique_ptr<ConnectionCounts> counts_;
  // Before the workers, whose connections its books list.
  std::unique_ptr<ConnectionRoster> roster_;
  std::vector<std::unique_ptr<ListenerWorker>> workers_;
  std::vector<int> listen_fds_;
  int port_ = 0;
};

}  // namespace quorvia::web
