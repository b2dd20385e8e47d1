#pragma once

#include <vector>

namespace quorvia::web {

// The listening sockets of one port, all of them accepting its connections.
struct ListenSockets {
  std::vector<int> fds;
  int port = 0;  // the one bound: the system's choice for port 0
};

// `count` listening sockets on `port` on every local address (IPv6 with IPv4
// mapped in where the system has IPv6, else IPv4 alone), sharing it with
// SO_REUSEPORT; 0 lets the system choose. Each hands over a connection only
// once its first bytes have arrived. Throws std::system_error, EADDRINUSE
// when the port is taken.
ListenSockets open_listen_sockets(int port, unsigned count);

}  // namespace quorvia::web
