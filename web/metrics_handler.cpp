/*
 * Answers metrics requests handed to it by a listener: the registry's text for a GET of exactly
 * /metrics, otherwise a 404, with the limits suited to such a listener.
 */
#include "web/metrics_handler.h"

#include "web/metrics.h"

namespace quorvia::web {

HttpResponse MetricsHandler::handle(const HttpRequest& request) const noexcept {
  HttpResponse response;
  response.content_type = "text/plain; version=0.0.4; charset=utf-8";
  if (request.method == "GET" && request.path == "/metrics") {
    try {
      response.body = registry_.render();
      // The body is assigned only if render() succeeds, so a 503 never carries half a text.
      return response;
    } catch (...) {
      response.status = 503;  // out of memory: this scrape fails, the next may not
      response.static_body = "The metrics could not be rendered.\n";
      return response;
    }
  }
  response.status = 404;
  response.static_body = "Not found: the metrics are at GET /metrics.\n";
  return response;
}

ListenerLimits metrics_listener_limits() noexcept {
  ListenerLimits limits;
  // Scrapes are plain GETs, so no request body needs room.
  limits.max_body_bytes = 0;
  limits.connection_memory_bytes = std::size_t{16} * 1024;
  limits.connection_timeout = std::chrono::seconds(10);
  limits.max_connections = 16;
  limits.threads = 1;
  return limits;
}

}  // namespace quorvia::web
