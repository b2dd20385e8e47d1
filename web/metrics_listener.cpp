/*
 * Serves the metrics registry over a small libmicrohttpd server. start() parses the address,
 * opens, binds and listens on the socket itself, then hands it to the daemon, whose own thread
 * calls on_request for each request. Opening the socket here lets a bind failure be reported with
 * its errno and the chosen port be read back. The registry is held by reference and must outlive
 * the running daemon; stop() or the destructor ends it.
 */
#include "web/metrics_listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "web/http/http_listener.h"
#include "web/metrics.h"

namespace quorvia::web {
namespace {

constexpr const char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char kNotFound[] = "Not found: the metrics are at GET /metrics.\n";

// One buffer for both address families. Each begins with the family field, so any.sa_family tells
// which member is in use.
union SocketAddress {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// The address parsed, its family set; AF_UNSPEC when it is no literal.
SocketAddress parse_address(std::string_view text, int port) noexcept {
  SocketAddress address{};
  // inet_pton needs a terminated string, which a string_view does not promise. It returns 1 only
  // for a valid literal, so "localhost" fails both tries and ends as AF_UNSPEC.
  const std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), &address.v4.sin_addr) == 1) {
    address.v4.sin_family = AF_INET;
    address.v4.sin_port = htons(static_cast<std::uint16_t>(port));
  } else if (::inet_pton(AF_INET6, copy.c_str(), &address.v6.sin6_addr) == 1) {
    address.v6.sin6_family = AF_INET6;
    address.v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    address.any.sa_family = AF_UNSPEC;
  }
  return address;
}

MHD_Result queue(MHD_Connection* connection, unsigned status, const std::string& body) {
  // The body may be a temporary that dies when this function returns, while the daemon sends
  // later, hence the copy.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()),  // NOLINT(cppcoreguidelines-pro-type-const-cast)
      MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Drops only this function's reference; a queued response lives until it has been sent.
  MHD_destroy_response(response);
  return queued;
}

// Answers at the first call, before any body: nothing here reads one.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char* /*version*/, const char* /*upload_data*/,
                      std::size_t* /*upload_data_size*/, void** /*request_cls*/) noexcept {
  try {
    const auto& registry = *static_cast<const MetricsRegistry*>(cls);
    // The match is exact: HEAD, or "/metrics/" with a trailing slash, gets the 404.
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 && std::strcmp(url, "/metrics") == 0)
      return queue(connection, MHD_HTTP_OK, registry.render());
    return queue(connection, MHD_HTTP_NOT_FOUND, kNotFound);
  } catch (...) {
    return MHD_NO;  // out of memory: drop the connection, not the process
  }
}

}  // namespace

bool is_metrics_address(std::string_view address) noexcept {
  try {
    // The port plays no part in whether the text is a literal, so 0 will do.
    return parse_address(address, 0).any.sa_family != AF_UNSPEC;
  } catch (...) {
    return false;
  }
}

MetricsListener::~MetricsListener() {
  stop();
}

int MetricsListener::start(std::string_view address_text, int port) {
  // While the daemon runs, a second call changes nothing and returns the port in use, whatever its
  // arguments.
  if (daemon_ != nullptr) return port_;
  SocketAddress address = parse_address(address_text, port);
  const int family = address.any.sa_family;
  if (family == AF_UNSPEC)
    throw std::invalid_argument("Not an IPv4 or IPv6 address: \"" + std::string(address_text) +
                                "\".");
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // An IPv6 socket takes IPv6 connections only, so "::" does not claim the IPv4 side of the port
  // as well.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const socklen_t length = family == AF_INET ? sizeof address.v4 : sizeof address.v6;
  if (::bind(fd, &address.any, length) != 0 || ::listen(fd, 64) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw ListenError("Could not listen for metrics on " + std::string(address_text) + " port " +
                      std::to_string(port) + ": " + std::strerror(error) + ".");
  }
  // For port 0 the system picks the port at bind, so it is read back from the socket rather than
  // taken from the argument.
  SocketAddress bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd, &bound.any, &bound_length);
  const int chosen = ntohs(family == AF_INET ? bound.v4.sin_port : bound.v6.sin6_port);

  // The port argument is 0 because the daemon takes over the listening socket given in the
  // options.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | (family == AF_INET6 ? MHD_USE_IPv6 : 0), 0,
      nullptr, nullptr, &on_request,
      const_cast<MetricsRegistry*>(&registry_),  // NOLINT(cppcoreguidelines-pro-type-const-cast)
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, 16u, MHD_OPTION_CONNECTION_TIMEOUT,
      10u, MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(16 * 1024), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    ::close(fd);
    throw ListenError("Could not start the metrics listener.");
  }
  port_ = chosen;
  return port_;
}

void MetricsListener::stop() noexcept {
  // Makes repeated calls harmless, such as an explicit stop() followed by the destructor's.
  if (daemon_ == nullptr) return;
  // The daemon closes the listening socket it was given.
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace quorvia::web
