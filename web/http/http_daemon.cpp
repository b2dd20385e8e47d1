#include "web/http/http_daemon.h"

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "web/http/descriptor_limit.h"

namespace quorvia::web {
namespace {

// What the daemon keeps per request, from its first line to its answer.
struct Exchange {
  std::optional<std::string> query;  // after the "?", when the target has one
  bool headers_seen = false;
  bool too_large = false;
  bool kept = false;         // the connection stays open after the answer
  std::size_t received = 0;  // body bytes, discarded ones included
  std::string body;
  // The answer's page; it outlives the answer's sending, so the response
  // points into it rather than copying it.
  std::string page;
};

TrackedConnection* tracked_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<TrackedConnection*>(info->socket_context) : nullptr;
}

std::chrono::steady_clock::time_point now() {
  return std::chrono::steady_clock::now();
}

void set_timeout(MHD_Connection* connection, std::chrono::seconds timeout) {
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                            static_cast<unsigned>(timeout.count()));
}

// Header values come as views; libmicrohttpd wants terminated strings.
void add_header(MHD_Response* response, const char* name, std::string_view value) {
  char text[256];
  if (value.size() >= sizeof text) return;
  std::memcpy(text, value.data(), value.size());
  text[value.size()] = '\0';
  MHD_add_response_header(response, name, text);
}

const char* header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

}  // namespace

// The callbacks run inside libmicrohttpd's C code, which an exception
// cannot pass through; running out of memory drops the one connection
// (a null exchange, MHD_NO) rather than the process.
struct HttpDaemon::Callbacks {
  // Called with the raw request target before it is parsed: the only place
  // the query string is seen undecoded. From here the connection has begun
  // a request, under the connection timeout rather than the first byte's; a
  // kept one that was idle is waiting again.
  static void* on_uri(void* cls, const char* uri, MHD_Connection* connection) noexcept {
    auto& self = *static_cast<HttpDaemon*>(cls);
    TrackedConnection* tracked = tracked_of(connection);
    if (tracked != nullptr && tracked->counted_idle) {
      tracked->counted_idle = false;
      self.counts_.idle.fetch_sub(1);
      self.book_.wait(*tracked, now());
    }
    set_timeout(connection, self.limits_.connection_timeout);
    try {
      auto exchange = std::make_unique<Exchange>();
      if (const char* q = std::strchr(uri, '?')) exchange->query.emplace(q + 1);
      return exchange.release();
    } catch (...) {
      return nullptr;
    }
  }

  // A connection kept after its answer waits for the next request as long
  // as keep_alive allows, idle.
  static void on_completed(void* cls, MHD_Connection* connection, void** request_cls,
                           MHD_RequestTerminationCode code) noexcept {
    auto& self = *static_cast<HttpDaemon*>(cls);
    const auto* exchange = static_cast<Exchange*>(*request_cls);
    if (exchange != nullptr && exchange->kept && code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
      if (TrackedConnection* tracked = tracked_of(connection);
          tracked != nullptr && !tracked->counted_idle) {
        tracked->counted_idle = true;
        self.counts_.idle.fetch_add(1);
        self.book_.rest(*tracked, now());
        set_timeout(connection, self.limits_.keep_alive);
      }
    }
    delete exchange;
    *request_cls = nullptr;
  }

  static void on_connection(void* cls, MHD_Connection* /*connection*/, void** socket_context,
                            MHD_ConnectionNotificationCode code) noexcept {
    auto& self = *static_cast<HttpDaemon*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      self.started_ = true;
      // Without it the connection never makes way, is never counted idle
      // (stop() then waits its drain time for it) and leaves its address's
      // count at once.
      TrackedConnection* tracked = self.added_tracked_;
      if (tracked == nullptr) tracked = new (std::nothrow) TrackedConnection;
      if (tracked != nullptr && tracked != self.added_tracked_) {
        tracked->fd = self.added_fd_;
        tracked->address = self.added_key_;
        self.book_.add(*tracked, now());
      } else if (tracked == nullptr && self.by_address()) {
        self.roster_.remove_address(self.added_key_);
      }
      *socket_context = tracked;
      return;
    }
    auto* tracked = static_cast<TrackedConnection*>(*socket_context);
    if (tracked != nullptr) {
      if (tracked->counted_idle) self.counts_.idle.fetch_sub(1);
      self.book_.remove(*tracked);
      if (self.by_address()) self.roster_.remove_address(tracked->address);
      delete tracked;
    }
    *socket_context = nullptr;
    self.counts_.open.fetch_sub(1);
  }

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char* version, const char* upload_data,
                               size_t* upload_data_size, void** request_cls) noexcept {
    try {
      return step(*static_cast<HttpDaemon*>(cls), connection, url, method, version, upload_data,
                  upload_data_size, request_cls);
    } catch (...) {
      return MHD_NO;
    }
  }

  static MHD_Result step(HttpDaemon& self, MHD_Connection* connection, const char* url,
                         const char* method, const char* version, const char* upload_data,
                         size_t* upload_data_size, void** request_cls) {
    auto* exchange = static_cast<Exchange*>(*request_cls);
    if (exchange == nullptr) return MHD_NO;  // out of memory: drop the connection
    const std::size_t max_body = self.limits_.max_body_bytes;

    if (!exchange->headers_seen) {
      exchange->headers_seen = true;
      const char* length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
      const char* chunked = header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING);
      const unsigned long long announced =
          length != nullptr ? std::strtoull(length, nullptr, 10) : 0;
      if (announced > max_body) {
        exchange->too_large = true;
        // A client that waits for the go-ahead gets the answer before it
        // sends the body, and so does one that announces more than is ever
        // read. Any other is already sending: its body is read and dropped
        // first, since closing on unread data would reset the connection
        // and lose the answer.
        if (header(connection, MHD_HTTP_HEADER_EXPECT) != nullptr || announced / 16 > max_body)
          return answer(self, connection, url, method, version, *exchange);
        return MHD_YES;
      }
      // Without a body the answer can go at once; a connection to be kept
      // waits for the daemon's next call, since an answer queued before the
      // request is read to its end closes the connection.
      if (announced == 0 && chunked == nullptr && !self.keeps())
        return answer(self, connection, url, method, version, *exchange);
      // Room for a usual request at once; a client that only announces a
      // big body gets no big buffer for it.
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
    return answer(self, connection, url, method, version, *exchange);
  }

  static MHD_Result answer(HttpDaemon& self, MHD_Connection* connection, const char* url,
                           const char* method, const char* version, Exchange& exchange) {
    HttpRequest request;
    request.method = method;
    request.path = url;
    if (exchange.query) request.query = *exchange.query;
    if (const char* host = header(connection, MHD_HTTP_HEADER_HOST)) request.host = host;
    if (const char* agent = header(connection, MHD_HTTP_HEADER_USER_AGENT))
      request.user_agent = agent;
    request.body = exchange.body;
    request.body_too_large = exchange.too_large;
    request.arrival_port = self.port_;

    // Complete: from here it holds its place until answered.
    if (TrackedConnection* tracked = tracked_of(connection)) self.book_.busy(*tracked);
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
    // An answer sent with a body still unread (too large) ends its
    // connection whatever was asked; an HTTP/1.0 client is not kept.
    exchange.kept =
        self.keeps() && !exchange.too_large && std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0;
    if (!exchange.kept) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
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
};

HttpDaemon::HttpDaemon(const RequestHandler& handler, const ListenerLimits& limits, int port,
                       ConnectionCounts& counts, ConnectionRoster& roster, ConnectionBook& book)
    : handler_(handler),
      limits_(limits),
      port_(port),
      counts_(counts),
      roster_(roster),
      book_(book) {
  // Turbo spares a shutdown() per connection and reads optimistically:
  // about a tenth more requests per second on loopback. The one answer sent
  // with input still unread, the refusal of an oversized body, still
  // reaches the client. The cap is the whole listener's, counted where
  // connections are accepted: each daemon's own is the whole cap too, with
  // room for those on their way out. The daemon's own timeout is the first
  // byte's, for a connection handed over before its first bytes (when the
  // lobby could not take it); its first request moves it to the
  // connection timeout.
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr,
      &Callbacks::on_request, this, MHD_OPTION_CONNECTION_LIMIT,
      limits_.max_connections + leaving_room(limits_.threads), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(
          std::min(limits_.first_byte_timeout, limits_.connection_timeout).count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connection_memory_bytes,
      MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::on_uri, this, MHD_OPTION_NOTIFY_COMPLETED,
      &Callbacks::on_completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::on_connection, this,
      MHD_OPTION_END);
  if (daemon_ == nullptr)
    throw std::system_error(errno != 0 ? errno : EIO, std::system_category(), "MHD_start_daemon");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  if (info == nullptr) {
    MHD_stop_daemon(daemon_);
    throw std::system_error(EIO, std::system_category(), "MHD_get_daemon_info");
  }
  epoll_fd_ = info->epoll_fd;
}

HttpDaemon::~HttpDaemon() {
  MHD_stop_daemon(daemon_);
}

void HttpDaemon::add_connection(int fd, const sockaddr* address, socklen_t length,
                                const AddressKey& key, TrackedConnection* tracked) noexcept {
  started_ = false;
  added_fd_ = fd;
  added_key_ = key;
  added_tracked_ = tracked;
  if (MHD_add_connection(daemon_, fd, address, length) != MHD_YES && !started_) {
    // Closed by the daemon, never reported.
    counts_.open.fetch_sub(1);
    if (by_address()) roster_.remove_address(key);
    if (tracked != nullptr) {
      book_.remove(*tracked);
      delete tracked;
    }
  }
  added_tracked_ = nullptr;
}

int HttpDaemon::timeout_ms() const noexcept {
  MHD_UNSIGNED_LONG_LONG timeout = 0;
  if (MHD_get_timeout(daemon_, &timeout) != MHD_YES) return -1;
  return static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, 60'000));
}

void HttpDaemon::run() noexcept {
  MHD_run(daemon_);
}

}  // namespace quorvia::web
