#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvia::web {

// One request as the listener hands it on; the views point into the
// listener's buffers and live as long as the call to handle().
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

// What the listener calls for every request. Called from many threads at
// once; never throws, since every failure must become an answer.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual HttpResponse handle(const HttpRequest& request) const noexcept = 0;
};

}  // namespace quorvia::web
