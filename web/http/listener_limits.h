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
  unsigned max_connections = 1000;                               // for the whole listener
  unsigned threads = 0;  // 0: one per CPU the process may use
  // How long stop() lets requests in flight finish.
  std::chrono::milliseconds drain_time{2000};
  // How long an HTTP/1.1 connection is kept open, idle, for its next request;
  // 0: every connection is closed after its answer.
  std::chrono::seconds keep_alive{0};
};

}  // namespace quorvia::web
