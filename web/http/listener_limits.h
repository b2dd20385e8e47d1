#pragma once

#include <chrono>
#include <cstddef>

namespace quorvia::web {

// Bounds that keep one client from holding the server, and how long an idle
// connection is kept; each has a default that serves the calculator's pages
// comfortably.
struct ListenerLimits {
  std::size_t max_body_bytes = 1 << 20;  // a longer body gets the error page
  std::size_t connection_memory_bytes = std::size_t{32} * 1024;  // request line and headers
  std::chrono::seconds connection_timeout{30};                   // idle or slow clients
  // For the whole listener. At the cap a new connection takes the place of
  // the one that has waited longest without completing a request, else of
  // the one kept idle longest; only when every one is busy is it refused.
  unsigned max_connections = 1000;
  unsigned threads = 0;  // 0: one per CPU the process may use
  // How long stop() lets requests in flight finish.
  std::chrono::milliseconds drain_time{2000};
  // How long an HTTP/1.1 connection is kept open, idle, for its next request;
  // 0: every connection is closed after its answer.
  std::chrono::seconds keep_alive{0};
  // How long a new connection may stay silent before its request line has
  // arrived; then connection_timeout holds.
  std::chrono::seconds first_byte_timeout{5};
  // The connections one client address may hold; beyond it the address's
  // own oldest waiting or idle one makes way. 0: no bound.
  unsigned max_connections_per_address = 0;
};

}  // namespace quorvia::web
