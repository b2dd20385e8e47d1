#include "host/agent_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "host/failure_log.h"

namespace quorvia::host {
namespace {

// A socket listening on address:port, or -1 with errno set.
int listen_on(const std::string& address, unsigned port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET6;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (address.empty() || ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (address.empty()) v6->sin6_addr = in6addr_any;
    length = sizeof *v6;
  } else if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    family = AF_INET;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && address.empty() && errno == EAFNOSUPPORT) {
    // A machine (a container) without IPv6: every IPv4 address instead.
    family = AF_INET;
    *v4 = sockaddr_in{};
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof *v4;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return -1;
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && address.empty())
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

unsigned bound_port(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return storage.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

}  // namespace

AgentResponder::AgentResponder(const std::string& address, unsigned port)
    : listen_fd_(listen_on(address, port)) {
  if (listen_fd_ < 0) {
    const int error = errno;
    throw StartupError("Could not listen for the edges' agent-check on " +
                       (address.empty() ? std::string("every address") : address) + " port " +
                       std::to_string(port) + ": " +
                       (error == EADDRINUSE ? std::string("the port is in use")
                                            : std::string(std::strerror(error))) +
                       ".");
  }
  port_ = bound_port(listen_fd_);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    throw StartupError(std::string("Could not start the agent: ") + std::strerror(errno) + ".");
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
}

AgentResponder::~AgentResponder() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wake_fd_);
  ::close(listen_fd_);
}

void AgentResponder::serve(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::array<pollfd, 2> fds{{{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR; nothing else can fail here
    if ((fds[1].revents & POLLIN) != 0) break;
    // Every waiting connection, each answered at once: none is kept, so
    // however many connect, the agent holds nothing.
    for (int connection;
         (connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
      answer(connection);
    // Out of descriptors, the waiting connection stays readable: wait a
    // little rather than spin (the edge asks again within a second).
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      ::poll(&fds[1], 1, 100);
  }
}

void AgentResponder::answer(int connection) {
  const std::string_view line = draining_.load() ? "0%\n" : "100%\n";
  // A fresh connection's send buffer takes a few bytes whole.
  [[maybe_unused]] const ssize_t sent = ::send(connection, line.data(), line.size(), MSG_NOSIGNAL);
  // Half-closed first, and whatever the edge sent (agent-send) read, so
  // that closing sends no reset that could cut the answer off.
  ::shutdown(connection, SHUT_WR);
  std::array<char, 256> discard{};
  while (::recv(connection, discard.data(), discard.size(), 0) > 0) {
  }
  ::close(connection);
}

}  // namespace quorvia::host
