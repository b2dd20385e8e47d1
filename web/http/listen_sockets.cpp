#include "web/http/listen_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace quorvia::web {
namespace {

// Where a socket is bound, its port aside.
struct BindAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool v6_only = false;  // an IPv6 socket that takes no IPv4 connections
};

// Every local address: IPv6 with IPv4 mapped in where the system has IPv6,
// else IPv4 alone; or the one literal given.
std::vector<BindAddress> bind_addresses(std::string_view literal) {
  BindAddress v6, v4;
  auto& a6 = reinterpret_cast<sockaddr_in6&>(v6.address);
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_any;
  v6.length = sizeof a6;
  auto& a4 = reinterpret_cast<sockaddr_in&>(v4.address);
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  v4.length = sizeof a4;
  if (literal.empty()) return {v6, v4};
  const std::string text(literal);
  if (::inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1) return {v4};
  if (::inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) == 1) {
    v6.v6_only = true;
    return {v6};
  }
  throw std::invalid_argument("Not an IPv4 or IPv6 address: \"" + text + "\".");
}

// Binds a socket at `where` and `port`; with `shared`, others of this
// process may bind the same port beside it. Returns -1 with errno set on
// failure.
int bind_socket(BindAddress where, int port, bool shared) {
  const int family = where.address.ss_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1;
  const int v6_only = where.v6_only ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  const auto net_port = htons(static_cast<std::uint16_t>(port));
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
    reinterpret_cast<sockaddr_in6&>(where.address).sin6_port = net_port;
  } else {
    reinterpret_cast<sockaddr_in&>(where.address).sin_port = net_port;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where.address), where.length) != 0) {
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
    throw std::system_error(errno, std::system_category(), "getsockname");
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The shared sockets on `port`, listening; empty with errno set on failure.
std::vector<int> listen_shared(const BindAddress& where, int port, unsigned count,
                               bool defer_first_bytes) {
  std::vector<int> fds;
  for (unsigned i = 0; i < count; ++i) {
    const int fd = bind_socket(where, port, true);
    if (fd < 0 || ::listen(fd, SOMAXCONN) != 0) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      for (const int open : fds) ::close(open);
      errno = error;
      return {};
    }
    // A connection is handed over once its request has arrived, so no thread
    // wakes for it before and the first read finds it. One that sends
    // nothing is handed over after about a second all the same, and then
    // meets the connection timeout.
    const int defer_seconds = 1;
    if (defer_first_bytes)
      ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace

// SO_REUSEPORT would let a second copy of the program (same user) join the
// port silently and take part of its connections. So the port is first
// bound once without it: that fails on a port in use, shared or not, and
// gives the port the system chose. The window between that probe and the
// shared sockets is one of a few system calls.
ListenSockets open_listen_sockets(int port, unsigned count, std::string_view address,
                                  bool defer_first_bytes) {
  if (port < 0 || port > 65535) throw std::system_error(EINVAL, std::system_category(), "port");
  int error = 0;
  for (const BindAddress& where : bind_addresses(address)) {
    // A system-chosen port that someone takes between probe and bind is
    // chosen again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      int chosen;
      {
        const FdGuard probe{bind_socket(where, port, false)};
        if (probe.fd < 0) {
          error = errno;
          break;
        }
        chosen = bound_port_of(probe.fd);
      }
      std::vector<int> fds = listen_shared(where, chosen, count, defer_first_bytes);
      if (!fds.empty()) return {std::move(fds), chosen};
      error = errno;
      if (!(error == EADDRINUSE && port == 0)) break;
    }
    if (error == EADDRINUSE) break;  // IPv4 alone would be refused as well
  }
  throw std::system_error(error, std::system_category(), "listen");
}

}  // namespace quorvia::web
