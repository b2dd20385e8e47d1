#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/http_message.h"

namespace quorvia::web {

class SessionList;
class TIWServerControllerBase;
class WebMetrics;
enum class RequestOutcome : std::size_t;

// Where the request log goes; a line is only built when logging is on.
class RequestLog {
 public:
  virtual ~RequestLog() = default;
  virtual bool logging() const noexcept = 0;
  virtual void log_line(std::string line) noexcept = 0;
};

// The longest start query carried into a session's first URL (bytes as
// received); a longer one gets the error page and no session.
inline constexpr std::size_t kMaxStartQuery = 4096;

// Turns one request into its answer: session starts, session requests and
// their pages, the assets, and the error page for everything that cannot be
// served. Safe to call from many threads at once; the only shared state is
// the session list.
class Router final : public RequestHandler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // With metrics, every request is counted by outcome and timed.
  Router(const TIWServerControllerBase& controller, SessionList& sessions, Clock clock,
         RequestLog* log = nullptr, WebMetrics* metrics = nullptr);

  // Never throws: every failure becomes the error page.
  HttpResponse handle(const HttpRequest& request) const noexcept override;

 private:
  HttpResponse route(const HttpRequest& request, RequestOutcome& outcome) const noexcept;
  HttpResponse start_session(const HttpRequest& request, RequestOutcome& outcome) const;
  HttpResponse serve_session(const HttpRequest& request, std::string_view track,
                             std::string_view identifier, RequestOutcome& outcome) const;
  HttpResponse error_page(std::string_view message) const;
  void log(std::string_view what, std::string_view identifier) const noexcept;

  const TIWServerControllerBase& controller_;
  SessionList& sessions_;
  Clock clock_;
  RequestLog* log_;
  WebMetrics* metrics_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

// The absolute target of the redirect that starts a session: "http://" + the
// Host header's name + ":" + port (omitted for 80; the header's port, else
// the arrival port) + path. The bare path when the header is missing or not a
// plain host name with an optional port.
std::string redirect_target(std::optional<std::string_view> host, int arrival_port,
                            std::string_view path);

}  // namespace quorvia::web
