/*
 * Reads a simple HTTP request straight out of received bytes and writes a whole answer into a
 * string, in place of the round through libmicrohttpd. The parser copies nothing: method, path,
 * query, host and body are views, so the bytes must outlive the request. Whatever it can't settle,
 * an incomplete request included, ends in the same nullopt. On the way out, the date formatter
 * fills the caller's buffer, and the view it returns goes into the answer builder, which filters
 * header values as the daemon would. No state is kept between calls.
 */
#include "web/http/plain_exchange.h"

#include <microhttpd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace quorvia::web {
namespace {

constexpr bool is_token(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7f).
constexpr bool is_visible(char c) noexcept {
  return c > ' ' && c < '\x7f';
}

// The path is passed on decoded by the daemon: one with nothing to decode
// reads the same either way.
constexpr bool is_plain_path(char c) noexcept {
  return is_visible(c) && c != '%' && c != '+' && c != '?' && c != '#';
}

constexpr char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `name` is folded, so `lower_name` must already be in lower case.
bool same_name(std::string_view name, std::string_view lower_name) noexcept {
  if (name.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (lower(name[i]) != lower_name[i]) return false;
  return true;
}

// What the daemon writes of a header value: up to a NUL, none when empty or
// broken over lines; `bounded` ones, copied through a fixed buffer, none at
// 256 bytes or more.
std::string_view written_value(std::string_view value, bool bounded) noexcept {
  // The size is tested before the cut at a NUL: 300 bytes with a NUL at 10 give nothing, not 10
  // bytes.
  if (bounded && value.size() >= 256) return {};
  value = value.substr(0, value.find('\0'));
  if (value.find_first_of("\r\n") != std::string_view::npos) return {};
  return value;
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::optional<PlainRequest> parse_plain_request(std::string_view bytes,
                                                std::size_t max_body) noexcept {
  const std::size_t line_end = bytes.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(0, line_end);
  PlainRequest plain;
  HttpRequest& r = plain.request;
  if (line.starts_with("GET /")) {
    r.method = line.substr(0, 3);
  } else if (line.starts_with("POST /")) {
    r.method = line.substr(0, 4);
  } else {
    return std::nullopt;
  }
  // Drops the method and its space but keeps the slash: "GET /a?x=1 HTTP/1.1" leaves "/a?x=1
  // HTTP/1.1", hence path "/a" and query "x=1".
  line.remove_prefix(r.method.size() + 1);
  constexpr std::string_view kVersion = " HTTP/1.1";
  if (!line.ends_with(kVersion)) return std::nullopt;
  const std::string_view target = line.substr(0, line.size() - kVersion.size());
  const std::size_t mark = target.find('?');
  r.path = target.substr(0, mark);
  for (const char c : r.path)
    if (!is_plain_path(c)) return std::nullopt;
  // A target ending in "?" has a query that is present but empty, unlike one without the mark.
  if (mark != std::string_view::npos) {
    r.query = target.substr(mark + 1);
    for (const char c : *r.query)
      if (!is_visible(c)) return std::nullopt;
  }

  bool has_agent = false, has_length = false;
  std::size_t length = 0;
  std::size_t at = line_end + 2;
  for (;;) {
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view field = bytes.substr(at, end - at);
    at = end + 2;
    if (field.empty()) break;
    const std::size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = field.substr(0, colon);
    for (const char c : name)
      if (!is_token(c)) return std::nullopt;
    std::string_view value = field.substr(colon + 1);
    // For a blank value the search gives npos; the clamp to size() keeps remove_prefix in range
    // and leaves an empty value, refused next.
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    if (value.empty() || value.back() == ' ') return std::nullopt;
    for (const char c : value)
      if (c != ' ' && !is_visible(c)) return std::nullopt;
    if (same_name(name, "host")) {
      if (r.host) return std::nullopt;
      r.host = value;
    } else if (same_name(name, "user-agent")) {
      if (has_agent) return std::nullopt;
      has_agent = true;
      r.user_agent = value;
    } else if (same_name(name, "content-length")) {
      // Ten digits at most, so the number can't overflow 64 bits.
      if (has_length || value.size() > 10) return std::nullopt;
      has_length = true;
      std::uint64_t n = 0;
      const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), n);
      // "12a" parses as 12 but stops before the end, so `rest` catches it.
      if (error != std::errc{} || rest != value.data() + value.size() || n > max_body)
        return std::nullopt;
      length = static_cast<std::size_t>(n);
    } else if (same_name(name, "transfer-encoding") || same_name(name, "expect")) {
      return std::nullopt;
    }
  }
  // `at` is now the first body byte and never beyond the end, so the subtraction can't wrap. A
  // 60-byte head announcing 5 needs exactly 65 bytes; without Content-Length, nothing may follow
  // the head.
  if (!r.host || bytes.size() - at != length) return std::nullopt;
  r.body = bytes.substr(at);
  plain.size = bytes.size();
  return plain;
}

std::string_view http_date(std::time_t when, char (&text)[32]) noexcept {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  if (::gmtime_r(&when, &t) == nullptr) return {};
  const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kDays[t.tm_wday % 7], t.tm_mday, kMonths[t.tm_mon % 12],
                              t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  // snprintf returns the length it needed: 29 for a four-digit year, while a seven-digit year
  // needs 32, doesn't fit beside the NUL and gives an empty view.
  return n > 0 && static_cast<std::size_t>(n) < sizeof text
             ? std::string_view(text, static_cast<std::size_t>(n))
             : std::string_view{};
}

// If an append throws, `out` keeps the part already written.
void append_closing_answer(std::string& out, const HttpResponse& reply, std::string_view date) {
  const std::string_view body = reply.static_body.empty() ? reply.body : reply.static_body;
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(reply.status));
  char number[24];
  out.append("HTTP/1.1 ");
  // to_chars writes no terminator, so its end pointer bounds the digits.
  out.append(number, std::to_chars(number, number + sizeof number, reply.status).ptr);
  out.append(" ").append(reason != nullptr ? reason : "").append("\r\n");
  append_header(out, "Date", date);
  out.append("Connection: close\r\n");
  append_header(out, "Content-Type", written_value(reply.content_type, true));
  append_header(out, "Location", written_value(reply.location, false));
  append_header(out, "Cache-Control", written_value(reply.cache_control, true));
  append_header(out, "Expires", written_value(reply.expires, false));
  out.append("Content-Length: ");
  out.append(number, std::to_chars(number, number + sizeof number, body.size()).ptr);
  out.append("\r\n\r\n").append(body);
}

}  // namespace quorvia::web
