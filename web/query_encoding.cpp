/*
 * Escaping goes byte by byte, so a two-byte UTF-8 letter becomes two escapes, C3 A9 giving
 * "%C3%A9"; the text is appended behind whatever url holds.
 */
#include "web/query_encoding.h"

#include "web/ascii.h"

namespace quorvia::web {

void append_query(std::string& url, std::string_view query) {
  for (const char c : query) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      url += '%';
      url += upper_hex_digit(byte >> 4u);
      url += upper_hex_digit(byte);
    } else {
      url += c;
    }
  }
}

}  // namespace quorvia::web
