// What the fuzz targets share: how a failing input is shown, and the small
// independent readings several of their checks are built on.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvia::fuzzing {

// Printable ASCII as it is, every other byte as \xHH, so that a failing input
// can be read off the log and typed back in.
inline void write_escaped(std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", c);
    }
  }
}

// Stops the run at the first broken property, naming it and the text it
// broke on; the abort is what libFuzzer records as a crash.
[[noreturn]] inline void fail_on_text(const char* target, const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %s\n  text (%zu bytes): '", target, what, text.size());
  write_escaped(text);
  std::fprintf(stderr, "'\n");
  std::abort();
}

// The value of a hexadecimal digit in either case, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends `c` as %HH with upper-case digits.
inline void append_percent_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace quorvia::fuzzing
