// The whole request path in-process, from raw bytes to an answer: the router
// with the real controller, session list and calculator page.
//
// Input layout: byte 0 picks the kind of request and a few switches, byte 1
// the button, the payload and the encoding; the rest splits at LF into the
// parts each kind needs (missing parts are empty).
//   kind 0  a press on a live session: the three fields from parts 0-2, one
//           of them with a markup payload appended, posted under their names
//           with IW_Action naming a button (or part 3), part 4 appended raw,
//           part 5 the track
//   kind 1  a request on a live session: method, track, a path suffix,
//           User-Agent and body from parts 0-4
//   kind 2  any request: method, path, User-Agent, body, Host, query
//   kind 3  a session start: method, User-Agent, Host, query
// Checked for every answer: status 200 or 302, no submitted payload in the
// page unescaped (raw "<x-fuzz", or "~" and a quote or "&" before "x-fuzz"),
// a redirect that is one header-safe line, and no session lost: the live
// session is still there afterwards and ending all live sessions leaves none.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/quorvia.h"
#include "app/server_controller.h"
#include "calculator/number_text.h"
#include "tests/fuzz/fuzz_support.h"
#include "web/error_page.h"
#include "web/router.h"
#include "web/session_list.h"
#include "web/web_layer.h"

namespace {

namespace web = quorvia::web;

constexpr std::string_view kGecko =
    "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";
constexpr std::string_view kMsie = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

// Appended to submitted texts; none may reach the page as written.
constexpr std::string_view kPayloads[] = {
    "<x-fuzz>",
    "~\"x-fuzz",
    "~'x-fuzz",
    "</script><x-fuzz>~&x-fuzz;",
};
// The "~" matters: nothing in a page puts a quote or "&" between "~" and
// "x-fuzz" except a submitted byte written out raw.
constexpr std::string_view kForbidden[] = {"<x-fuzz", "~\"x-fuzz", "~'x-fuzz", "~&x-fuzz"};

struct Harness {
  Harness() {
    controller.MainFormClass = &web::construct<quorvia::app::TQuorvia, web::TIWAppForm>;
    controller.TemplateDir = "/nonexistent/";
  }
  quorvia::app::TIWServerController controller;
  web::SessionList sessions;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  web::Router router{controller, sessions, [this] { return now; }};
};

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "request_fuzz: %s\n  ", what);
  quorvia::fuzzing::write_escaped(detail.substr(0, 2000));
  std::fprintf(stderr, "\n");
  std::abort();
}

std::vector<std::string_view> split_lines(std::string_view rest, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) break;
    out.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  out.push_back(rest);
  out.resize(parts);
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      quorvia::fuzzing::append_percent_escape(out, c);
    }
  }
  return out;
}

// What the listener can hand over: no line break or NUL survives HTTP framing.
std::string framed(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

void check_response(const web::HttpResponse& r, std::string_view input) {
  if (r.status != 200 && r.status != 302) fail("status is neither 200 nor 302", input);
  const std::string_view body = r.static_body.empty() ? std::string_view(r.body) : r.static_body;
  for (std::string_view marker : kForbidden) {
    if (body.find(marker) != std::string_view::npos)
      fail("submitted text reached the page unescaped", body);
  }
  if (r.status == 302) {
    if (r.location.empty()) fail("redirect without a target", input);
    for (char c : r.location) {
      if (c == '\r' || c == '\n' || c == '\0')
        fail("redirect target is not one header line", r.location);
    }
  } else if (!r.location.empty()) {
    fail("a page carries a Location", r.location);
  }
}

std::string start_session(Harness& h, std::string_view user_agent) {
  const web::HttpResponse r =
      h.router.handle({.method = "GET", .path = "/", .user_agent = user_agent});
  if (r.status != 302) fail("a supported browser got no session", r.body);
  const std::string id = r.location.substr(r.location.rfind('/') + 1);
  if (id.size() != 24 || id.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
    fail("identifier is not 24 upper-case hex digits", r.location);
  }
  return id;
}

std::int32_t page_count(Harness& h, const std::string& id, std::string_view input) {
  web::TIWApplication* session = h.sessions.take_out(id);
  if (session == nullptr) fail("the live session was lost", input);
  const std::int32_t count = session->page_count();
  h.sessions.put_back_unchanged(*session);
  return count;
}

void end_all(Harness& h, std::string_view input) {
  for (auto& session : h.sessions.take_all_live()) h.sessions.end(std::move(session));
  if (h.sessions.count() != 0) fail("a session stayed busy after its request", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* const harness = new Harness;  // lives for the whole run
  Harness& h = *harness;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size < 2) return 0;
  const unsigned kind = data[0] & 3;
  const bool lower_case_id = data[0] & 4;
  const bool msie = data[0] & 8;
  const unsigned payload_field = (data[0] >> 4) & 3;  // 0: none, else IWEDIT1..3
  const bool too_large = (data[0] & 0x40) && kind != 0;
  const bool comma = data[0] & 0x80;
  const unsigned button = data[1] & 31;
  const bool raw_values = data[1] & 32;
  const std::string_view payload = kPayloads[data[1] >> 6];
  const std::vector<std::string_view> parts = split_lines(input.substr(2), 6);

  quorvia::calculator::set_decimal_separator(comma ? ',' : '.');
  const std::string_view session_agent = msie ? kMsie : kGecko;

  std::string id;
  std::string path, body, method, agent, host, query;
  web::HttpRequest request;
  switch (kind) {
    case 0: {
      id = start_session(h, session_agent);
      for (std::size_t i = 0; i < 3; ++i) {
        std::string value(parts[i]);
        if (payload_field == i + 1) value += payload;
        body += "IWEDIT" + std::to_string(i + 1) + "=" + (raw_values ? value : form_encode(value)) +
                "&";
      }
      body += "IW_Action=";
      body +=
          button >= 1 && button <= 20 ? "IWBUTTON" + std::to_string(button) : std::string(parts[3]);
      body += "&IW_ActionParam=&";
      body += parts[4];
      path = "/EXEC/" + (parts[5].empty() ? std::string("0") : std::string(parts[5])) + "/" + id;
      request = {.method = "POST", .path = path, .user_agent = session_agent, .body = body};
      break;
    }
    case 1:
      id = start_session(h, session_agent);
      method = parts[0];
      path = "/EXEC/" + std::string(parts[1]) + "/" + id + std::string(parts[2]);
      agent = parts[3].empty() ? std::string(session_agent) : std::string(parts[3]);
      request = {.method = method, .path = path, .user_agent = agent, .body = parts[4]};
      break;
    case 2:
      method = parts[0];
      path = parts[1];
      host = framed(parts[4]);
      query = framed(parts[5]);
      request = {.method = method, .path = path, .user_agent = parts[2], .body = parts[3]};
      if (!host.empty()) request.host = host;
      if (!query.empty()) request.query = query;
      break;
    default:
      method = parts[0];
      host = framed(parts[2]);
      query = framed(parts[3]);
      request = {.method = method, .path = "/", .user_agent = parts[1]};
      if (!host.empty()) request.host = host;
      if (!parts[3].empty()) request.query = query;
      break;
  }
  if (lower_case_id && !id.empty()) {
    for (char& c : path) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    request.path = path;
  }
  request.body_too_large = too_large;
  request.arrival_port = data[1] | (data[0] << 8);

  const std::int32_t count_before = id.empty() ? 0 : page_count(h, id, input);
  const web::HttpResponse response = h.router.handle(request);
  check_response(response, input);

  if (!id.empty()) {
    const std::int32_t count_after = page_count(h, id, input);
    if (count_after != count_before && count_after != count_before + 1) {
      fail("one request moved the page count by more than one", input);
    }
    if (too_large && count_after != count_before)
      fail("an oversized request touched its session", input);
    // The page as the session now stands must still be served.
    const std::string current = "/EXEC/" + std::to_string(count_after) + "/" + id;
    const web::HttpResponse again =
        h.router.handle({.method = "GET", .path = current, .user_agent = session_agent});
    check_response(again, input);
    const std::string next_action =
        "action=\"/EXEC/" + std::to_string(count_after + 1) + "/" + id + "\"";
    if (again.body.find(next_action) == std::string::npos)
      fail("the current page is not served", again.body);
  }
  end_all(h, input);
  quorvia::calculator::set_decimal_separator('.');
  return 0;
}
