/*
 * Writes text into HTML and into script string literals, replacing the bytes that could end or
 * alter what surrounds them. Both appenders scan once: at a byte to replace they copy the
 * untouched run since plain_from, add the replacement and start a new run behind it. The last run
 * is copied after the loop.
 */
#include "web/html_escape.h"

namespace quorvia::web {

// The text must not point into out, whose buffer may move as it grows.
void append_html_escaped(std::string& out, std::string_view text) {
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view ref;
    switch (text[i]) {
      case '&': ref = "&amp;"; break;
      case '<': ref = "&lt;"; break;
      case '>': ref = "&gt;"; break;
      case '"': ref = "&quot;"; break;
      case '\'': ref = "&#39;"; break;
      default: continue;
    }
    out.append(text.substr(plain_from, i - plain_from));
    out.append(ref);
    plain_from = i + 1;
  }
  out.append(text.substr(plain_from));
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_html_escaped(out, text);
  return out;
}

namespace {

// Takes the byte as unsigned, since a negative char would fall under 0x20 and UTF-8 text would be
// escaped.
bool js_plain(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return false;
  switch (c) {
    case '"':
    case '\'':
    case '\\':
    case '<':
    case '>':
    case '&': return false;
    default: return true;  // bytes >= 0x80 included; see append_js_string
  }
}

}  // namespace

void append_js_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // E2 80 A8/A9 end a line in older script engines even inside a string.
    const bool line_separator = c == 0xE2 && i + 2 < text.size() &&
                                static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                                (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8;
    if (js_plain(c) && !line_separator) continue;
    out.append(text.substr(plain_from, i - plain_from));
    if (line_separator) {
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      // The two halves of the byte give exactly two digits, so "<" (0x3C) becomes \x3c and a digit
      // following in the text cannot join the escape.
      const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
    plain_from = i + 1;
  }
  out.append(text.substr(plain_from));
  out.push_back('"');
}

}  // namespace quorvia::web
