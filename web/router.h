#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::web {

class SessionList;
class TIWServerControllerBase;

struct HttpRequest {
  std::string_view method{};                // "GET", "POST", ...
  std::string_view path{};                  // without the query string
  std::optional<std::string_view> query{};  // raw, after the "?"
  std::optional<std::string_view> host{};   // the Host header, when sent
  std::string_view user_agent{};
  std::string_view body{};  // application/x-www-form-urlencoded
  // The body was over the listener's bound and is not here; the request is
  // refused without touching any session.
  bool body_too_large = false;
  int arrival_port = 0;
};

struct HttpResponse {
  int status = 200;
  std::string_view content_type = "text/html; charset=utf-8";
  std::string body;
  std::string_view static_body;  // used instead of body when not empty
  std::string location;          // Location header when not empty
  std::string_view cache_control;
  std::string expires;  // HTTP date, when not empty
};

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
class Router {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Router(const TIWServerControllerBase& controller, SessionList& sessions, Clock clock,
         RequestLog* log = nullptr);

  // Never throws: every failure becomes the error page.
  HttpResponse handle(const HttpRequest& request) const noexcept;

 private:
  HttpResponse start_session(const HttpRequest& request) const;
  HttpResponse serve_session(const HttpRequest& request, std::string_view track,
                             std::string_view identifier) const;
  HttpResponse error_page(std::string_view message) const;
  void log(std::string_view what, std::string_view identifier) const noexcept;

  const TIWServerControllerBase& controller_;
  SessionList& sessions_;
  Clock clock_;
  RequestLog* log_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when);

// The absolute target of the redirect that starts a session: "http://" + the
// Host header's name + ":" + port (omitted for 80; the header's port, else
// the arrival port) + path. The bare path when the header is missing or not a
// plain host name with an optional port.
std::string RedirectTarget(std::optional<std::string_view> host, int arrival_port,
                           std::string_view path);

}  // namespace quorvia::web
