#include "host/agent_responder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "host/failure_log.h"
#include "web/http/listen_sockets.h"

namespace quorvia::host {

AgentResponder::AgentResponder(const std::string& address, unsigned port) {
  // An agent check sends nothing before it reads, so the first bytes are
  // never waited for.
  try {
    const web::ListenSockets sockets =
        web::open_listen_sockets(static_cast<int>(port), 1, address, false);
    listen_fd_ = sockets.fds.front();
    port_ = static_cast<unsigned>(sockets.port);
  } catch (const std::exception& e) {
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    const std::string why = system == nullptr ? std::string(std::strerror(EINVAL))
                            : system->code() == std::errc::address_in_use
                                ? std::string("the port is in use")
                                : system->code().message();
    throw StartupError("Could not listen for the edges' agent-check on " +
                       (address.empty() ? std::string("every address") : address) + " port " +
                       std::to_string(port) + ": " + why + ".");
  }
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
