#pragma once

#include <string>
#include <string_view>

namespace quorvia::web {

// Appends text for an HTML attribute value or element content: & < > " '
// become character references, every other byte goes through unchanged (UTF-8
// stays UTF-8). "a<b" -> "a&lt;b".
void append_html_escaped(std::string& out, std::string_view text);
std::string html_escape(std::string_view text);

// Appends a double-quoted JavaScript string literal that evaluates to exactly
// the given bytes' characters, safe inside a <script> element and inside an
// HTML attribute: printable ASCII other than " ' \ < > & stays as it is,
// other ASCII becomes \xHH, U+2028/U+2029 become \u2028/\u2029, and any other
// byte >= 0x80 stays raw so UTF-8 text reads as the same characters.
// "a\"b\n" -> "\"a\\x22b\\x0a\"".
void append_js_string(std::string& out, std::string_view text);

}  // namespace quorvia::web
