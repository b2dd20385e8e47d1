#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>

struct MHD_Daemon;

namespace quorvia::web {

class RequestHandler;

// The listener could not start. message() is the text for the failure log,
// e.g. "Could not bind socket. Address and port are already in use.".
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds that keep one client from holding the server; each has a default
// that serves the calculator's pages comfortably.
struct ListenerLimits {
  std::size_t max_body_bytes = 1 << 20;  // a longer body gets the error page
  std::size_t connection_memory_bytes = std::size_t{32} * 1024;  // request line and headers
  std::chrono::seconds connection_timeout{30};                   // idle or slow clients
  unsigned max_connections = 1000;
  unsigned threads = 4;
  // How long stop() lets requests in flight finish.
  std::chrono::milliseconds drain_time{2000};
};

// The HTTP listener: libmicrohttpd with a small pool of epoll threads, each
// answer closing its connection. A request runs on a pool thread; a busy
// session never blocks another request, since a request for it is refused
// at once.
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
  bool running() const noexcept { return daemon_ != nullptr; }
  int port() const noexcept { return port_; }

 private:
  const RequestHandler& handler_;
  ListenerLimits limits_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;

  friend struct ListenerCallbacks;
};

}  // namespace quorvia::web
