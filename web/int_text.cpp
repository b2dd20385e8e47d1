/*
 * Parses a number in one pass from left to right: blanks, a sign, then a hexadecimal or a decimal
 * branch. The hexadecimal branch builds a bit pattern in which the top bit may be set; the decimal
 * branch builds a magnitude and refuses what does not fit.
 */
#include "web/int_text.h"

#include <cstddef>

#include "web/ascii.h"

namespace quorvia::web {

std::optional<std::int32_t> read_int_text(std::string_view text) noexcept {
  text = text.substr(0, text.find('\0'));
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  std::size_t prefix = 0;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    prefix = 1;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    prefix = 2;
  }
  if (prefix != 0) {
    i += prefix;
    if (i == text.size()) return std::nullopt;
    std::uint32_t pattern = 0;
    int significant = 0;
    for (; i < text.size(); ++i) {
      const int d = hex_digit_value(text[i]);
      if (d < 0) return std::nullopt;
      // Leading zeros do not count: "$0000000001" is 1, while a ninth significant digit is refused
      // before the shift could lose bits.
      if (pattern != 0 || d != 0) ++significant;
      if (significant > 8) return std::nullopt;
      pattern = (pattern << 4) | static_cast<std::uint32_t>(d);
    }
    if (negative) pattern = 0u - pattern;  // wraps: -$80000000 stays the lowest value
    return static_cast<std::int32_t>(pattern);
  }

  if (i == text.size()) return std::nullopt;
  // Accumulate the magnitude in 64 bits; stop as soon as it leaves the range.
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    magnitude = magnitude * 10 + (text[i] - '0');
    // 2147483648 itself passes here because "-2147483648" is valid; without the minus the check
    // after the loop refuses it.
    if (magnitude > 2147483648LL) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace quorvia::web
