#pragma once

#include <cstddef>
#include <string_view>

// Letter case and hexadecimal digits the way HTTP and the pages know them:
// ASCII only, whatever the locale says, so no byte of a user's text is ever
// changed by accident.
namespace quorvia::web {

constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

// Whether `text` holds `upper_mark` (written in capitals) at `at`, compared
// ignoring case.
constexpr bool matches_ignoring_case(std::string_view text, std::size_t at,
                                     std::string_view upper_mark) noexcept {
  return at <= text.size() && text.size() - at >= upper_mark.size() &&
         equal_ignoring_case(text.substr(at, upper_mark.size()), upper_mark);
}

// Where `upper_mark` first stands in `text` ignoring case, or npos.
constexpr std::size_t find_ignoring_case(std::string_view text,
                                         std::string_view upper_mark) noexcept {
  for (std::size_t i = 0; i + upper_mark.size() <= text.size(); ++i)
    if (matches_ignoring_case(text, i, upper_mark)) return i;
  return std::string_view::npos;
}

// 0 to 15 for a hexadecimal digit of either case, −1 for any other byte.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The upper-case hexadecimal digit of the low four bits: 10 -> 'A'.
constexpr char upper_hex_digit(unsigned value) noexcept {
  return "0123456789ABCDEF"[value & 0xF];
}

}  // namespace quorvia::web
