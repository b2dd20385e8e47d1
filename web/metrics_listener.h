#pragma once

#include <string_view>

struct MHD_Daemon;

namespace quorvia::web {

class MetricsRegistry;

// A small HTTP server of its own for the metrics, apart from the
// application's listener so that an edge never exposes them: GET /metrics
// answers the registry's text exposition, everything else 404. One thread,
// a few connections at a time; scrapes are rare and cheap.
class MetricsListener {
 public:
  explicit MetricsListener(const MetricsRegistry& registry) noexcept : registry_(registry) {}
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Listens on `address`, an IPv4 or IPv6 literal ("127.0.0.1", "::1"), at
  // `port` (0: the system chooses). Returns the port listened on. Throws
  // std::invalid_argument for an address that is not a literal, ListenError
  // when the address cannot be bound, std::system_error for another failed
  // system call.
  int start(std::string_view address, int port);
  void stop() noexcept;
  int port() const noexcept { return port_; }

 private:
  const MetricsRegistry& registry_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

// The address is an IPv4 or IPv6 literal that start() accepts.
bool is_metrics_address(std::string_view address) noexcept;

}  // namespace quorvia::web
