/*
 * Sorts a finished try's reply into one Outcome and makes raw bytes printable for the report.
 * classify goes from connection facts to the status, and reads the body only for a 200. There
 * error_message comes first, because error pages also arrive with status 200 and are told apart by
 * how their message starts. The functions keep no state, so any thread may call them.
 */
#include "tools/loadtest/hostile_outcome.h"

#include <cstdio>

namespace quorvia::loadtest {

std::optional<std::string> error_message(std::string_view body) {
  if (!contains(body, " Error</title>")) return std::nullopt;
  constexpr std::string_view kOpen = "<p style=\"white-space:pre-wrap\">";
  std::size_t at = body.find(kOpen);
  // An error title without the message paragraph gives an empty string, not nullopt, so the page
  // still counts as an error page.
  if (at == std::string_view::npos) return std::string();
  at += kOpen.size();
  std::size_t end = body.find("</p>", at);
  return html_unescape(body.substr(at, end == std::string_view::npos ? end : end - at));
}

Outcome classify(const Reply& r) {
  if (!r.connected) return Outcome::kRefused;
  if (r.closed_by_us) return Outcome::kClosedByUs;
  // A status line and header count as an answer even when a reset cut the
  // body: the listener resets a connection whose request it did not read.
  if (r.head_done && (r.complete || r.status != 200)) {
    if (r.status == 302) return Outcome::kRedirect;
    if (r.status >= 400 && r.status < 500) return Outcome::kStatus4xx;
    if (r.status >= 500 && r.status < 600) return Outcome::kStatus5xx;
    if (r.status != 200) return Outcome::kOtherStatus;
    if (std::optional<std::string> m = error_message(r.body)) {
      if (m->starts_with(kNotFoundText)) return Outcome::kNotFound;
      if (m->starts_with("Invalid command")) return Outcome::kInvalidCommand;
      if (m->starts_with("The request is too large")) return Outcome::kTooLarge;
      if (m->starts_with("Your browser was detected as")) return Outcome::kBrowserRefused;
      if (m->starts_with("Security Exception")) return Outcome::kBrowserChanged;
      return Outcome::kOtherError;
    }
    if (contains(r.body, "name=\"IWEDIT3\"")) {
      return contains(r.body, kResyncText) ? Outcome::kResync : Outcome::kPage;
    }
    return Outcome::kOther200;
  }
  // Must come before the plain timeout test, which would also match this case.
  if (r.timed_out && r.half_closed && r.head.empty() && r.body.empty()) {
    return Outcome::kEofUnnoticed;
  }
  if (r.timed_out) return Outcome::kTimeout;
  if (r.head.empty() && r.body.empty()) return Outcome::kDropped;
  return Outcome::kPartial;
}

// The limit is tested before each byte, so an escape is never split: with 159 characters out and
// max 160, a NUL still adds all four of \x00, giving 163. The suffix counts input bytes, not
// printed characters.
std::string shown(std::string_view s, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && out.size() < max; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      // A backslash is escaped too, as \x5C, so a literal \r in the input can't be mistaken for a
      // carriage return.
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() >= max) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace quorvia::loadtest
