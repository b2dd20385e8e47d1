#pragma once

#include <string_view>
#include <vector>

namespace quorvia::web {

// The listening sockets of one port, all of them accepting its connections.
struct ListenSockets {
  std::vector<int> fds;
  int port = 0;  // the one bound: the system's choice for port 0
};

// `count` listening sockets on `port`, sharing it with SO_REUSEPORT; 0 lets
// the system choose. They listen on `address`, an IPv4 or IPv6 literal
// ("127.0.0.1", "::1"), or when it is empty on every local address (IPv6
// with IPv4 mapped in where the system has IPv6, else IPv4 alone). Each
// hands over a connection only once its first bytes have arrived, unless
// `defer_first_bytes` is false (for a peer that waits to be spoken to). Throws
// std::invalid_argument for an address that is no literal,
// std::system_error otherwise, EADDRINUSE when the port is taken.
ListenSockets open_listen_sockets(int port, unsigned count, std::string_view address = {},
                                  bool defer_first_bytes = true);

}  // namespace quorvia::web
