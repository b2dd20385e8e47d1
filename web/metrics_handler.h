#pragma once

#include "web/http/http_message.h"
#include "web/http/listener_limits.h"

namespace quorvia::web {

class MetricsRegistry;

// The metrics as a listener of their own serves them, apart from the
// application's so that an edge never exposes them: GET /metrics answers
// the registry's text exposition, everything else 404.
class MetricsHandler final : public RequestHandler {
 public:
  explicit MetricsHandler(const MetricsRegistry& registry) noexcept : registry_(registry) {}
  HttpResponse handle(const HttpRequest& request) const noexcept override;

 private:
  const MetricsRegistry& registry_;
};

// One thread, a few connections at a time: scrapes are rare and cheap.
ListenerLimits metrics_listener_limits() noexcept;

}  // namespace quorvia::web
