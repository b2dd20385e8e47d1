#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

struct MHD_Daemon;

namespace quorvia::web {

class RequestHandler;

// The listener could not start. message() is the text for the failure log,
// e.g. "Could not bind socket. Address and port are already in use.".
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The number of CPUs this process may run on (at least 1).
unsigned usable_cpus() noexcept;

// Bounds that keep one client from holding the server; each has a default
// that serves the calculator's pages comfortably.
struct ListenerLimits {
  std::size_t max_body_bytes = 1 << 20;  // a longer body gets the error page
  std::size_t connection_memory_bytes = std::size_t{32} * 1024;  // request line and headers
  std::chrono::seconds connection_timeout{30};                   // idle or slow clients
  unsigned max_connections = 1000;                               // for the whole listener
  unsigned threads = 0;  // 0: one per CPU the process may use
  // How long stop() lets requests in flight finish.
  std::chrono::milliseconds drain_time{2000};
};

// The HTTP listener: its threads in groups of up to four, each group with a
// listening socket of its own on the shared port (SO_REUSEPORT). Each thread
// waits on its group's socket exclusively (the kernel wakes one idle thread
// per connection, never all) and serves what it accepts with a libmicrohttpd
// daemon of its own. A connection thus waits behind a busy thread only when
// its whole group is busy. Each answer closes its connection. A busy session
// never blocks another request, since a request for it is refused at once.
class HttpListener {
 public:
  HttpListener(const RequestHandler& handler, ListenerLimits limits);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Listens on `port` on all local addresses (IPv6 and IPv4 where the system
  // has IPv6, else IPv4); 0 lets the system choose. Returns the port
  // listened on. Throws ListenError when the port is taken, std::system_error
  // for another failed system call.
  int start(int port);
  // Refuses new connections, lets requests in flight finish (within the
  // drain time), then stops. Does nothing when not running.
  void stop() noexcept;
  bool running() const noexcept { return !workers_.empty(); }
  int port() const noexcept { return port_; }
  unsigned threads() const noexcept { return static_cast<unsigned>(workers_.size()); }
  // Connections open now, over all threads.
  unsigned connections() const noexcept { return connections_.load(); }

 private:
  struct Worker;
  void close_listen_sockets() noexcept;

  const RequestHandler& handler_;
  ListenerLimits limits_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<int> listen_fds_;
  int port_ = 0;
  // Changed by every thread at each connection: last and on a cache line of
  // its own, so the reads of the members above are not disturbed.
  alignas(64) std::atomic<unsigned> connections_{0};

  friend struct ListenerCallbacks;
};

}  // namespace quorvia::web
