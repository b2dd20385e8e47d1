#pragma once

// A raw TCP connection on loopback, for what a client library hides.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quorvia::web::testing {

class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{20, 0};  // a bound on a hang, never reached when all is well
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view text) const {
    return connected_ &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything until the server closes: "" when it closed (or reset) without
  // an answer.
  std::string read_all() {
    std::string all = std::exchange(unread_, {});
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return n < 0 && errno != ECONNRESET ? "(timed out)" + all : all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // One answer, its body as long as its Content-Length says; "" when the
  // server closed first.
  std::string read_answer() {
    char buffer[4096];
    for (;;) {
      const std::size_t end = unread_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t length_at = unread_.find("Content-Length: ");
        const std::size_t length = length_at < end ? std::stoul(unread_.substr(length_at + 16)) : 0;
        if (unread_.size() >= end + 4 + length) {
          std::string answer = unread_.substr(0, end + 4 + length);
          unread_.erase(0, answer.size());
          return answer;
        }
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return n < 0 && errno != ECONNRESET ? "(timed out)" : "";
      unread_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string unread_;  // read past the last answer taken
};

}  // namespace quorvia::web::testing
