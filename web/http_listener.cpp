#include "web/http_listener.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "web/http_message.h"

namespace quorvia::web {

// One daemon with its own listening socket and the one thread that serves it.
struct HttpListener::Worker {
  HttpListener* owner = nullptr;
  MHD_Daemon* daemon = nullptr;
  // Touched only on the daemon's thread, between an accept and the start of
  // its connection.
  bool reserved = false;
};

// What the listener keeps per request, from its first line to its answer.
struct Exchange {
  std::optional<std::string> query;  // after the "?", when the target has one
  bool headers_seen = false;
  bool too_large = false;
  std::size_t received = 0;  // body bytes, discarded ones included
  std::string body;
  // The answer's page; it outlives the answer's sending, so the response
  // points into it rather than copying it.
  std::string page;
};

// The callbacks run inside libmicrohttpd's C code, which an exception
// cannot pass through; running out of memory drops the one connection
// (a null exchange, MHD_NO) rather than the process.
struct ListenerCallbacks {
  // Called with the raw request target before it is parsed: the only place
  // the query string is seen undecoded.
  static void* on_uri(void* /*cls*/, const char* uri, MHD_Connection* /*connection*/) noexcept {
    try {
      auto exchange = std::make_unique<Exchange>();
      if (const char* q = std::strchr(uri, '?')) exchange->query.emplace(q + 1);
      return exchange.release();
    } catch (...) {
      return nullptr;
    }
  }

  static void on_completed(void* /*cls*/, MHD_Connection* /*connection*/, void** request_cls,
                           MHD_RequestTerminationCode /*code*/) {
    delete static_cast<Exchange*>(*request_cls);
    *request_cls = nullptr;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char* /*version*/, const char* upload_data,
                               size_t* upload_data_size, void** request_cls) noexcept {
    try {
      return step(*static_cast<HttpListener*>(cls), connection, url, method, upload_data,
                  upload_data_size, request_cls);
    } catch (...) {
      return MHD_NO;
    }
  }

  static MHD_Result step(HttpListener& self, MHD_Connection* connection, const char* url,
                         const char* method, const char* upload_data, size_t* upload_data_size,
                         void** request_cls) {
    auto* exchange = static_cast<Exchange*>(*request_cls);
    if (exchange == nullptr) return MHD_NO;  // out of memory: drop the connection
    const std::size_t max_body = self.limits_.max_body_bytes;

    if (!exchange->headers_seen) {
      exchange->headers_seen = true;
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      const char* chunked = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                        MHD_HTTP_HEADER_TRANSFER_ENCODING);
      const unsigned long long announced =
          length != nullptr ? std::strtoull(length, nullptr, 10) : 0;
      if (announced > max_body) {
        exchange->too_large = true;
        // A client that waits for the go-ahead gets the answer before it
        // sends the body, and so does one that announces more than is ever
        // read. Any other is already sending: its body is read and dropped
        // first, since closing on unread data would reset the connection
        // and lose the answer.
        const char* expect =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
        if (expect != nullptr || announced / 16 > max_body)
          return answer(self, connection, url, method, *exchange);
        return MHD_YES;
      }
      if (announced == 0 && chunked == nullptr)
        return answer(self, connection, url, method, *exchange);
      // Room for a usual press at once; a client that only announces a big
      // body gets no big buffer for it.
      if (announced != 0)
        exchange->body.reserve(std::min<std::size_t>(static_cast<std::size_t>(announced), 16384));
      return MHD_YES;
    }

    if (*upload_data_size != 0) {
      const std::size_t size = *upload_data_size;
      *upload_data_size = 0;
      exchange->received += size;
      if (exchange->too_large || exchange->received > max_body) {
        if (!exchange->too_large) {
          exchange->too_large = true;
          std::string().swap(exchange->body);
        }
        // A chunked body that never ends is cut off rather than read forever.
        if (exchange->received / 16 > max_body) return MHD_NO;
      } else {
        exchange->body.append(upload_data, size);
      }
      return MHD_YES;
    }
    return answer(self, connection, url, method, *exchange);
  }

  static MHD_Result answer(HttpListener& self, MHD_Connection* connection, const char* url,
                           const char* method, Exchange& exchange) {
    HttpRequest request;
    request.method = method;
    request.path = url;
    if (exchange.query) request.query = *exchange.query;
    if (const char* host =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))
      request.host = host;
    if (const char* agent =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_USER_AGENT))
      request.user_agent = agent;
    request.body = exchange.body;
    request.body_too_large = exchange.too_large;
    request.arrival_port = self.port_;

    HttpResponse reply = self.handler_.handle(request);

    MHD_Response* response;
    if (!reply.static_body.empty()) {
      response = MHD_create_response_from_buffer(reply.static_body.size(),
                                                 const_cast<char*>(reply.static_body.data()),
                                                 MHD_RESPMEM_PERSISTENT);
    } else {
      exchange.page = std::move(reply.body);
      response = MHD_create_response_from_buffer(exchange.page.size(), exchange.page.data(),
                                                 MHD_RESPMEM_PERSISTENT);
    }
    if (response == nullptr) return MHD_NO;

    add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    if (!reply.location.empty())
      MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, reply.location.c_str());
    if (!reply.cache_control.empty())
      add_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, reply.cache_control);
    if (!reply.expires.empty())
      MHD_add_response_header(response, MHD_HTTP_HEADER_EXPIRES, reply.expires.c_str());
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  // Header values come as views; libmicrohttpd wants terminated strings.
  static void add_header(MHD_Response* response, const char* name, std::string_view value) {
    char text[256];
    if (value.size() >= sizeof text) return;
    std::memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    MHD_add_response_header(response, name, text);
  }
  // Whole-listener connection cap: each daemon's own cap is per thread, so
  // a place is taken here when a socket is accepted and given back when its
  // connection closes. An accepted socket whose connection then fails to
  // start (out of memory) never reports closing; its worker notices at its
  // next accept and gives the place back.
  static MHD_Result on_accept(void* cls, const sockaddr* /*addr*/, socklen_t /*length*/) {
    auto& worker = *static_cast<HttpListener::Worker*>(cls);
    std::atomic<unsigned>& open = worker.owner->connections_;
    if (worker.reserved) open.fetch_sub(1);
    worker.reserved = false;
    if (open.fetch_add(1) >= worker.owner->limits_.max_connections) {
      open.fetch_sub(1);
      return MHD_NO;
    }
    worker.reserved = true;
    return MHD_YES;
  }

  static void on_connection(void* cls, MHD_Connection* /*connection*/, void** /*socket_context*/,
                            MHD_ConnectionNotificationCode code) {
    auto& worker = *static_cast<HttpListener::Worker*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
      worker.reserved = false;
    else
      worker.owner->connections_.fetch_sub(1);
  }
};

unsigned usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
  if (error == EADDRINUSE)
    throw ListenError("Could not bind socket. Address and port are already in use.");
  throw std::system_error(error, std::system_category(), what);
}

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Binds a socket of `family` on every local address at `port`; with
// `shared`, others of this process may bind the same port beside it.
// Returns -1 with errno set on failure.
int bind_socket(int family, int port, bool shared) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(address);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(address);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof a4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int bound_port_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw_errno(errno, "getsockname");
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// `count` listening sockets on one port on every local address: IPv6 with
// IPv4 mapped in where the system has IPv6, else IPv4 alone.
//
// SO_REUSEPORT would let a second copy of the program (same user) join the
// port silently and take part of its connections. So the port is first
// bound once without it: that fails on a port in use, shared or not, and
// gives the port the system chose. The window between that probe and the
// shared sockets is one of a few system calls.
std::vector<int> open_listen_sockets(int port, unsigned count, int& bound_port) {
  if (port < 0 || port > 65535) throw std::system_error(EINVAL, std::system_category(), "port");
  int error = 0;
  for (const int family : {AF_INET6, AF_INET}) {
    // A system-chosen port that someone takes between probe and bind is
    // chosen again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      int chosen;
      {
        FdGuard probe{bind_socket(family, port, false)};
        if (probe.fd < 0) {
          error = errno;
          break;
        }
        chosen = bound_port_of(probe.fd);
      }
      std::vector<int> fds;
      auto close_all = [&fds] {
        for (const int fd : fds) ::close(fd);
        fds.clear();
      };
      for (unsigned i = 0; i < count; ++i) {
        const int fd = bind_socket(family, chosen, true);
        if (fd < 0 || ::listen(fd, SOMAXCONN) != 0) {
          error = errno;
          if (fd >= 0) ::close(fd);
          close_all();
          break;
        }
        // A connection is handed over once its request has arrived, so the
        // first read finds it and the connection never goes into the poll
        // set. One that sends nothing is handed over after about a second
        // all the same and times out as before.
        const int defer_seconds = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
        fds.push_back(fd);
      }
      if (!fds.empty()) {
        bound_port = chosen;
        return fds;
      }
      if (!(error == EADDRINUSE && port == 0)) break;
    }
    if (error == EADDRINUSE) break;  // IPv4 alone would be refused as well
  }
  throw_errno(error, "listen");
}

}  // namespace

HttpListener::HttpListener(const RequestHandler& handler, ListenerLimits limits)
    : handler_(handler), limits_(limits) {
  if (limits_.threads == 0) limits_.threads = usable_cpus();
  if (limits_.max_connections == 0) limits_.max_connections = 1;
}

HttpListener::~HttpListener() {
  stop();
}

int HttpListener::start(int port) {
  if (running()) return port_;
  int bound_port = 0;
  std::vector<int> fds = open_listen_sockets(port, limits_.threads, bound_port);
  port_ = bound_port;
  connections_ = 0;
  // Each connection takes and gives back its memory pool and a page; with the
  // default threshold the freed top of a thread's heap goes back to the
  // system and every request faults it in again (about one fault a request).
  // Kept up to 8 MiB a heap, the memory stays for the next connections.
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    auto worker = std::make_unique<Worker>();
    worker->owner = this;
    // Turbo spares a shutdown() per connection and reads optimistically:
    // about a tenth more presses per second on loopback. Every answer closes
    // its connection anyway; the one answer sent with input still unread,
    // the refusal of an oversized body, still reaches the client (tested).
    // Each daemon's own cap is the whole cap: the listener's count decides.
    worker->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_TURBO, 0,
        &ListenerCallbacks::on_accept, worker.get(), &ListenerCallbacks::on_request, this,
        MHD_OPTION_LISTEN_SOCKET, fds[i], MHD_OPTION_CONNECTION_LIMIT, limits_.max_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits_.connection_timeout.count()),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connection_memory_bytes,
        MHD_OPTION_URI_LOG_CALLBACK, &ListenerCallbacks::on_uri, this, MHD_OPTION_NOTIFY_COMPLETED,
        &ListenerCallbacks::on_completed, this, MHD_OPTION_NOTIFY_CONNECTION,
        &ListenerCallbacks::on_connection, worker.get(), MHD_OPTION_END);
    if (worker->daemon == nullptr) {
      const int error = errno != 0 ? errno : EIO;
      for (std::size_t j = i; j < fds.size(); ++j) ::close(fds[j]);
      stop();
      throw std::system_error(error, std::system_category(), "MHD_start_daemon");
    }
    workers_.push_back(std::move(worker));
  }
  return port_;
}

void HttpListener::stop() noexcept {
  if (workers_.empty()) return;
  for (const auto& worker : workers_) {
    const MHD_socket listen_fd = MHD_quiesce_daemon(worker->daemon);
    if (listen_fd != MHD_INVALID_SOCKET) ::close(listen_fd);
  }
  const auto deadline = std::chrono::steady_clock::now() + limits_.drain_time;
  while (connections_.load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const auto& worker : workers_) MHD_stop_daemon(worker->daemon);
  workers_.clear();
}

}  // namespace quorvia::web
