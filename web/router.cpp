/*
 * Answers each request by the first segment of its path: the exec command goes to a live session,
 * the start command makes a session and redirects to it, and other paths are looked up among the
 * assets. A session is taken out of the list for the length of its request and put back by a
 * guard, so a second request for it meanwhile finds none. The page count in the URL tells the
 * current page from a stale one. handle() adds counting and timing around route(), which turns
 * exceptions into error pages.
 */
#include "web/router.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "web/ascii.h"
#include "web/assets.h"
#include "web/browser_kind.h"
#include "web/error_page.h"
#include "web/form_decoding.h"
#include "web/http/plain_exchange.h"
#include "web/int_text.h"
#include "web/iw_app_form.h"
#include "web/metrics_catalog.h"
#include "web/page_renderer.h"
#include "web/query_encoding.h"
#include "web/server_controller_base.h"
#include "web/session_list.h"

namespace quorvia::web {
namespace {

// The next "/"-separated segment of `rest`, which loses it and its "/".
std::string_view next_segment(std::string_view& rest) noexcept {
  // "EXEC/3/AB" gives "EXEC" and leaves "3/AB". Without a slash the whole text is the segment and
  // the rest becomes empty, so further calls give empty segments rather than failing.
  const std::size_t slash = rest.find('/');
  const std::string_view segment = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  return segment;
}

// The name goes into the Location header, so only these characters pass; a line break, slash or
// "@" would change what the header means.
bool is_host_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_ipv6_literal_char(char c) noexcept {
  return hex_digit_value(c) >= 0 || c == ':' || c == '.';
}

// A port of 1 to 5 digits in 1..65535.
std::optional<int> read_port(std::string_view text) noexcept {
  // Five digits at most keep the sum within 99999, so it cannot overflow; the range check below
  // then refuses 0 and 65536. Leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Puts a taken-out session back, renewed, however the request ends.
class PutBack {
 public:
  PutBack(SessionList& sessions, TIWApplication& session, const Router::Clock& clock) noexcept
      : sessions_(sessions), session_(session), clock_(clock) {}
  ~PutBack() {
    // A destructor must not throw, but the clock is a std::function that may, so the system's
    // steady clock stands in. Without a put-back the session would stay busy and no later request
    // could take it out.
    std::chrono::steady_clock::time_point now{};
    try {
      now = clock_();
    } catch (...) {
      now = std::chrono::steady_clock::now();
    }
    sessions_.put_back(session_, now);
  }
  PutBack(const PutBack&) = delete;
  PutBack& operator=(const PutBack&) = delete;

 private:
  SessionList& sessions_;
  TIWApplication& session_;
  const Router::Clock& clock_;
};

// "/" + exec + "/" + count + "/" + identifier, in a buffer each thread keeps.
std::string_view action_path(std::string_view exec, std::int32_t count,
                             std::string_view identifier) {
  // The returned view points into this buffer and holds only until the next call on the same
  // thread; a caller that needs it longer must copy it.
  thread_local std::string path;
  path.clear();
  path += '/';
  path += exec;
  path += '/';
  path += std::to_string(count);
  path += '/';
  path += identifier;
  return path;
}

// The Expires value one hour from now, formatted at most once a second per
// thread.
const std::string& expires_in_one_hour() {
  // No current time equals -1, so the first call on a thread formats the date.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = http_date(std::chrono::system_clock::from_time_t(now) + std::chrono::hours(1));
    cached_second = now;
  }
  return cached;
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point when) {
  char text[32];
  return std::string(http_date(std::chrono::system_clock::to_time_t(when), text));
}

std::string redirect_target(std::optional<std::string_view> host, int arrival_port,
                            std::string_view path) {
  // Whenever the header cannot be used, the answer is the bare path, which the browser resolves
  // against the address it asked.
  if (!host || host->empty()) return std::string(path);
  std::string_view name = *host;
  std::optional<std::string_view> port_text;
  // An IPv6 literal is bracketed because it has colons of its own. "[::1]:8888" splits into the
  // name "[::1]", brackets kept, and the port text "8888".
  if (name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return std::string(path);
    const std::string_view after = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string(path);
      port_text = after.substr(1);
    }
    for (char c : name.substr(1, name.size() - 2))
      if (!is_ipv6_literal_char(c)) return std::string(path);
    // Only the brackets are left: "[]" names no host.
    if (name.size() == 2) return std::string(path);
  } else {
    const std::size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
      port_text = name.substr(colon + 1);
      name = name.substr(0, colon);
    }
    if (name.empty()) return std::string(path);
    for (char c : name)
      if (!is_host_name_char(c)) return std::string(path);
  }
  int port = arrival_port;
  if (port_text) {
    // A colon with no valid port after it, as in "host:", spoils the whole header; the arrival
    // port does not step in.
    const std::optional<int> named = read_port(*port_text);
    if (!named) return std::string(path);
    port = *named;
  }
  std::string target = "http://";
  target += name;
  // 80 is the default for http, so "host:80" and a plain "host" reached on port 80 give the same
  // target.
  if (port != 80) {
    target += ':';
    target += std::to_string(port);
  }
  target += path;
  return target;
}

Router::Router(const TIWServerControllerBase& controller, SessionList& sessions, Clock clock,
               RequestLog* log, WebMetrics* metrics)
    : controller_(controller),
      sessions_(sessions),
      clock_(std::move(clock)),
      log_(log),
      metrics_(metrics) {}

HttpResponse Router::handle(const HttpRequest& request) const noexcept {
  // Stays the answer for each path through route() that sets no outcome of its own.
  RequestOutcome outcome = RequestOutcome::kErrorPage;
  if (metrics_ == nullptr) return route(request, outcome);
  const auto begun = std::chrono::steady_clock::now();
  HttpResponse response = route(request, outcome);
  metrics_->count_request(outcome, std::chrono::steady_clock::now() - begun);
  return response;
}

// An outcome is set only where its answer is complete, so a failure on the
// way counts as the error page that it becomes.
HttpResponse Router::route(const HttpRequest& request, RequestOutcome& outcome) const noexcept {
  try {
    if (request.body_too_large) return error_page(kRequestTooLarge);
    std::string_view rest = request.path;
    // Without this the first segment of "/EXEC/3/AB" would be the empty text before the slash.
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const std::string_view command = next_segment(rest);
    if (equal_ignoring_case(command, controller_.ExecCmd)) {
      const std::string_view track = next_segment(rest);
      const std::string_view identifier = next_segment(rest);
      return serve_session(request, track, identifier, outcome);
    }
    // With an empty StartCmd the path "/" matches, its first segment being empty, while "/x.js"
    // does not and goes on to the assets.
    if (equal_ignoring_case(command, controller_.StartCmd)) return start_session(request, outcome);
    if (const Asset* asset = find_asset(request.path)) {
      HttpResponse response;
      response.content_type = asset->content_type;
      response.static_body = asset->body;
      outcome = RequestOutcome::kAsset;
      return response;
    }
    return error_page(kInvalidCommand);
  } catch (const std::exception& e) {
    // serve_session() sets kNoSession before it builds that error page, so a failure there has to
    // be set back here.
    outcome = RequestOutcome::kErrorPage;
    try {
      return error_page(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  // Not even the error page could be made (out of memory, most likely).
  HttpResponse response;
  response.status = 500;
  response.content_type = "text/plain";
  response.static_body = "Internal error";
  return response;
}

HttpResponse Router::start_session(const HttpRequest& request, RequestOutcome& outcome) const {
  // The query travels on in the redirect's header, which must fit in the
  // listener's memory for the connection beside the request itself; a longer
  // one is refused before any session is made for it.
  if (request.query && request.query->size() > kMaxStartQuery) return error_page(kRequestTooLarge);
  const TIWBrowser browser = browser_kind(request.user_agent);
  if (!controller_.SupportedBrowsers.contains(browser))
    return error_page(browser_refused_message(browser, controller_.SupportedBrowsers));

  // An empty query counts as none, so the first URL gets no lone "?".
  const bool has_query = request.query && !request.query->empty();
  // The new session's page comes from the OnNewSession handler or, if that leaves it empty, from
  // the main form class. With neither, the throw reaches route() and its text becomes the error
  // page.
  const SessionIdentifier identifier =
      sessions_.start(browser, clock_(), [this](TIWApplication& session) {
        std::unique_ptr<TIWAppForm> main_form;
        if (controller_.OnNewSession) controller_.OnNewSession(session, main_form);
        if (!main_form) {
          if (controller_.MainFormClass == nullptr)
            throw std::logic_error("No main form class has been given.");
          main_form = controller_.MainFormClass();
        }
        session.set_main_form(std::move(main_form));
      });
  const std::string_view id(identifier.data(), identifier.size());
  log("New session: ", id);

  // Copied into a string of its own, since action_path() returns a view of a shared buffer and the
  // query is still to be appended. The count 0 marks the session's first page.
  std::string first_url(action_path(controller_.ExecCmd, 0, id));
  if (has_query) {
    first_url += '?';
    append_query(first_url, *request.query);
  }
  HttpResponse response;
  response.status = 302;
  response.location = redirect_target(request.host, request.arrival_port, first_url);
  response.cache_control = "no-cache";
  outcome = RequestOutcome::kStart;
  return response;
}

HttpResponse Router::serve_session(const HttpRequest& request, std::string_view track,
                                   std::string_view identifier, RequestOutcome& outcome) const {
  // Null for a busy session as well as an unknown one, so a second request during a running one
  // gets the same answer.
  TIWApplication* const session = sessions_.take_out(identifier);
  if (session == nullptr) {
    outcome = RequestOutcome::kNoSession;
    return error_page(kSessionNotFound);
  }
  log("Execute: ", session->identifier());
  if (browser_kind(request.user_agent) != session->browser()) {
    // Must come before the guard below, and leaves the last activity alone, so requests from
    // another kind of browser do not keep the session alive.
    sessions_.put_back_unchanged(*session);
    return error_page(kBrowserChanged);
  }
  // From here on every way out, exceptions included, puts the session back. It stays out while the
  // page is rendered, so no other request changes the form meanwhile.
  const PutBack put_back(sessions_, *session, clock_);
  TIWAppForm* const form = session->main_form();
  if (form == nullptr) throw std::logic_error("The session has no page.");

  std::optional<std::string> alert;
  RequestOutcome served = RequestOutcome::kResync;
  // A count that cannot be read is taken as 0. On a mismatch the submission is not processed and
  // the count stays; the current page is sent again, so the browser is back in step.
  if (read_int_text(track).value_or(0) == session->page_count()) {
    // Only a form post carries an action; a GET just shows the page.
    served = RequestOutcome::kPage;
    if (request.method == "POST") {
      served = RequestOutcome::kPress;
      alert = form->process_submission(decode_form(request.body),
                                       metrics_ != nullptr ? &metrics_->form() : nullptr);
    }
    // Comes before rendering, because the new page's form posts to a path with the count as it
    // stands then.
    session->count_page();
  } else if (controller_.ShowResyncWarning) {
    alert.emplace(kResyncWarning);
  }
  HttpResponse response;
  // The alert is passed as a view into the string above, which outlives the call.
  response.body = render_form_page(
      *form, action_path(controller_.ExecCmd, session->page_count(), session->identifier()),
      alert ? std::optional<std::string_view>(*alert) : std::nullopt);
  // The same hour as the Expires header below: 3600 seconds.
  response.cache_control = "max-age=3600";
  response.expires = expires_in_one_hour();
  outcome = served;
  return response;
}

HttpResponse Router::error_page(std::string_view message) const {
  HttpResponse response;
  // The namespace is needed: unqualified, the name would find this member function.
  response.body = web::error_page(message, controller_.Description, controller_.TemplateDir);
  return response;
}

void Router::log(std::string_view what, std::string_view identifier) const noexcept {
  // Checked before the line is built, so a switched-off log costs no allocation.
  if (log_ == nullptr || !log_->logging()) return;
  try {
    std::string line(what);
    line += identifier;
    log_->log_line(std::move(line));
  } catch (...) {
    // Losing a log line must not lose the request.
  }
}

}  // namespace quorvia::web
