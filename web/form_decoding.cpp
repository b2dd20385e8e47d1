/*
 * Turns a urlencoded body into name and value pairs. The raw text is cut at "&" and "=" first and
 * each piece decoded afterwards, so an encoded "%26" lands inside a value instead of splitting it.
 * Malformed escapes are not an error: they stay in the result as text.
 */
#include "web/form_decoding.h"

#include <algorithm>

#include "web/ascii.h"

namespace quorvia::web {
std::string decode_form_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '+' && c != '%') continue;
    // Both digits must lie inside the text: "a%4" has only one, so its "%" stays.
    if (c == '%' && !(i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                      hex_digit_value(text[i + 2]) >= 0))
      continue;  // kept as typed
    out.append(text.substr(plain_from, i - plain_from));
    if (c == '+') {
      out += ' ';
    } else {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      // Steps over the two digits, so "%2541" gives "%41" and is not decoded a second time.
      i += 2;
    }
    plain_from = i + 1;
  }
  out.append(text.substr(plain_from));
  return out;
}

Submission decode_form(std::string_view body) {
  Submission fields;
  // One allocation for the usual press rather than one per doubling.
  fields.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '&')) + 1);
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(decode_form_component(pair), std::string());
    } else {
      fields.emplace_back(decode_form_component(pair.substr(0, eq)),
                          decode_form_component(pair.substr(eq + 1)));
    }
  }
  return fields;
}

}  // namespace quorvia::web
