#include "web/http_listener.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "web/http_message.h"

namespace quorvia::web {

// One thread with its own daemon, which has no listening socket: the thread
// accepts from its group's socket itself and hands each connection to its
// daemon, so a connection is served where it was accepted.
struct HttpListener::Worker {
  HttpListener* owner = nullptr;
  MHD_Daemon* daemon = nullptr;
  int listen_fd = -1;  // shared with the other threads of its group
  int epoll_fd = -1;
  int wake_fd = -1;  // eventfd: stop() tells the thread to look at `phase`
  enum Phase : int { kServing, kQuiescing, kStopping };
  std::atomic<int> phase{kServing};
  std::atomic<bool> quiesced{false};  // the thread has let go of the listening socket
  // Set while a connection is handed to the daemon: whether it started, so
  // a failed hand-over that never reports closing gives its place back.
  bool started = false;
  std::thread thread;

  ~Worker() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void run() noexcept;
  // Accepts up to kAcceptsPerWake queued connections; false when the system
  // is out of descriptors or memory for more.
  bool accept_some() noexcept;
  void wake() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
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
  static void on_connection(void* cls, MHD_Connection* /*connection*/, void** /*socket_context*/,
                            MHD_ConnectionNotificationCode code) {
    auto& worker = *static_cast<HttpListener::Worker*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
      worker.started = true;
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

// Binds a socket of `family` on every local address at `port` and listens;
// with `shared`, others of this process may bind the same port beside it.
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

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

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
      for (unsigned i = 0; i < count; ++i) {
        const int fd = bind_socket(family, chosen, true);
        if (fd < 0 || ::listen(fd, SOMAXCONN) != 0) {
          error = errno;
          if (fd >= 0) ::close(fd);
          for (const int open : fds) ::close(open);
          fds.clear();
          break;
        }
        // A connection is handed over once its request has arrived, so the
        // first read finds it and the connection never waits in the poll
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

// Threads that share one listening socket. Within a group an idle thread
// takes the next connection whenever one is idle; the kernel spreads
// connections over the groups' sockets. One group of many threads would
// have them all contend for one accept queue: measured, at 8 and more
// threads that costs more than the occasional connection hashed to a group
// whose threads are all busy.
constexpr unsigned kThreadsPerSocket = 4;

// Tags of the events in a worker's own epoll set.
constexpr std::uint64_t kListenEvent = 0, kDaemonEvent = 1, kWakeEvent = 2;

// Connections accepted at one wake. The kernel wakes one idle thread per
// arriving connection; a thread that took two would serve the second only
// after the first, however long that takes, while the thread woken for it
// finds the queue empty.
constexpr int kAcceptsPerWake = 1;

// When accept fails for want of descriptors or memory, the connection stays
// queued and the socket stays readable: the thread looks away from it this
// long rather than spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

bool HttpListener::Worker::accept_some() noexcept {
  std::atomic<unsigned>& open = owner->connections_;
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return false;
      continue;  // that one client gave up (ECONNABORTED and the like)
    }
    // The cap is for the whole listener: each daemon's own cap is the whole
    // cap too, so only this count refuses.
    if (open.fetch_add(1) >= owner->limits_.max_connections) {
      open.fetch_sub(1);
      ::close(fd);
      continue;
    }
    started = false;
    if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&address), length) != MHD_YES &&
        !started)
      open.fetch_sub(1);  // closed by the daemon, never reported
  }
  return true;
}

void HttpListener::Worker::run() noexcept {
  bool listening = true;
  std::chrono::steady_clock::time_point resume_at{};
  epoll_event events[8];
  for (;;) {
    int wait_ms = -1;
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(daemon, &timeout) == MHD_YES)
      wait_ms = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, 60'000));
    if (!listening && phase.load() == kServing) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= resume_at) {
        epoll_event event{EPOLLIN | EPOLLEXCLUSIVE, {.u64 = kListenEvent}};
        listening = ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &event) == 0;
        if (!listening) resume_at = now + kAcceptPause;
      }
      if (!listening) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(resume_at - now).count() + 1;
        wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
      }
    }
    const int count = ::epoll_wait(epoll_fd, events, std::size(events), wait_ms);
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == kWakeEvent) {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t n = ::read(wake_fd, &value, sizeof value);
        if (phase.load() != kServing && !quiesced.load()) {
          // An EPOLLEXCLUSIVE registration cannot be modified, only removed.
          if (listening) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
          listening = false;
          quiesced.store(true);
          quiesced.notify_all();
        }
      } else if (events[i].data.u64 == kListenEvent && listening && phase.load() == kServing) {
        if (!accept_some()) {
          ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
          listening = false;
          resume_at = std::chrono::steady_clock::now() + kAcceptPause;
        }
      }
    }
    if (phase.load() == kStopping) return;
    MHD_run(daemon);
  }
}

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
  listen_fds_ = open_listen_sockets(
      port, (limits_.threads + kThreadsPerSocket - 1) / kThreadsPerSocket, port_);
  connections_ = 0;
  // Each connection takes and gives back its memory pool and a page; with the
  // default threshold the freed top of a thread's heap goes back to the
  // system and every request faults it in again (about one fault a request).
  // Kept up to 8 MiB a heap, the memory stays for the next connections.
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  try {
    workers_.reserve(limits_.threads);  // so no thread is started and then dropped
  } catch (const std::bad_alloc&) {
    close_listen_sockets();
    throw;
  }
  int error = 0;
  const char* what = "";
  for (unsigned i = 0; i < limits_.threads && error == 0; ++i) {
    try {
      auto worker = std::make_unique<Worker>();
      worker->owner = this;
      worker->listen_fd = listen_fds_[i % listen_fds_.size()];
      // Turbo spares a shutdown() per connection and reads optimistically:
      // about a tenth more presses per second on loopback. Every answer
      // closes its connection anyway; the one answer sent with input still
      // unread, the refusal of an oversized body, still reaches the client
      // (tested).
      worker->daemon = MHD_start_daemon(
          MHD_USE_EPOLL | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr,
          &ListenerCallbacks::on_request, this, MHD_OPTION_CONNECTION_LIMIT,
          limits_.max_connections, MHD_OPTION_CONNECTION_TIMEOUT,
          static_cast<unsigned>(limits_.connection_timeout.count()),
          MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connection_memory_bytes,
          MHD_OPTION_URI_LOG_CALLBACK, &ListenerCallbacks::on_uri, this,
          MHD_OPTION_NOTIFY_COMPLETED, &ListenerCallbacks::on_completed, this,
          MHD_OPTION_NOTIFY_CONNECTION, &ListenerCallbacks::on_connection, worker.get(),
          MHD_OPTION_END);
      if (worker->daemon == nullptr) {
        error = errno != 0 ? errno : EIO;
        what = "MHD_start_daemon";
        break;
      }
      const MHD_DaemonInfo* info = MHD_get_daemon_info(worker->daemon, MHD_DAEMON_INFO_EPOLL_FD);
      worker->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
      worker->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event listen_event{EPOLLIN | EPOLLEXCLUSIVE, {.u64 = kListenEvent}};
      epoll_event daemon_event{EPOLLIN, {.u64 = kDaemonEvent}};
      epoll_event wake_event{EPOLLIN, {.u64 = kWakeEvent}};
      if (info == nullptr || worker->epoll_fd < 0 || worker->wake_fd < 0 ||
          ::epoll_ctl(worker->epoll_fd, EPOLL_CTL_ADD, info->epoll_fd, &daemon_event) != 0 ||
          ::epoll_ctl(worker->epoll_fd, EPOLL_CTL_ADD, worker->wake_fd, &wake_event) != 0 ||
          ::epoll_ctl(worker->epoll_fd, EPOLL_CTL_ADD, worker->listen_fd, &listen_event) != 0) {
        error = errno != 0 ? errno : EIO;
        what = "epoll";
        break;
      }
      worker->thread = std::thread([w = worker.get()] { w->run(); });
      workers_.push_back(std::move(worker));
    } catch (const std::system_error& e) {
      error = e.code().value();
      what = "thread";
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
      what = "listener";
    }
  }
  if (error != 0) {
    if (workers_.empty()) close_listen_sockets();
    stop();
    throw std::system_error(error, std::system_category(), what);
  }
  return port_;
}

void HttpListener::close_listen_sockets() noexcept {
  for (const int fd : listen_fds_) ::close(fd);
  listen_fds_.clear();
}

void HttpListener::stop() noexcept {
  if (workers_.empty()) return;
  // Refused from now on, though the socket stays open until every thread has
  // let go of it, so none accepts from a descriptor that reuses its number.
  for (const auto& worker : workers_) {
    worker->phase.store(Worker::kQuiescing);
    worker->wake();
  }
  for (const int fd : listen_fds_) ::shutdown(fd, SHUT_RDWR);
  for (const auto& worker : workers_) worker->quiesced.wait(false);
  close_listen_sockets();
  const auto deadline = std::chrono::steady_clock::now() + limits_.drain_time;
  while (connections_.load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const auto& worker : workers_) {
    worker->phase.store(Worker::kStopping);
    worker->wake();
  }
  for (const auto& worker : workers_) worker->thread.join();
  workers_.clear();  // and with them their daemons, which end what is left
}

}  // namespace quorvia::web
