// ParseIntText and FormatIntText on arbitrary bytes.
//
// The reading is compared with an independent one written from the integer
// syntax (blanks, one sign, decimal or "$"/"x"/"X"/"0x"/"0X" hexadecimal of
// at most 8 significant digits, nothing after, read up to the first NUL):
// the same value when both accept, and on rejection EConvertError quoting the
// whole input. An accepted value is written as canonical decimal text, which
// reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calculator/calc_fault.h"
#include "calculator/number_text.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using quorvia::calculator::CalcFault;
using quorvia::calculator::FaultKind;
using quorvia::calculator::FieldText;
using quorvia::calculator::FormatIntText;
using quorvia::calculator::ParseIntText;
using quorvia::fuzzing::hex_value;

void require(bool ok, const char* what, std::string_view text) {
  if (!ok) quorvia::fuzzing::fail_on_text("parse_int_fuzz", what, text);
}

std::optional<std::int32_t> reference_read(std::string_view text) {
  // Everything from the first NUL on is ignored, so "12\0zz" reads as 12, while a text that starts
  // with NUL becomes empty and is refused.
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  // The index moves past either sign, but only once. With "--5" the second "-" stays in the rest
  // and fails the digit check, as does a blank after the sign.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::string_view rest = text.substr(i);

  std::size_t prefix = 0;
  if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) {
    prefix = 1;
  } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    prefix = 2;
  }
  if (prefix != 0) {
    const std::string_view digits = rest.substr(prefix);
    // A prefix needs at least one digit, so "$" and "0x" alone are refused.
    if (digits.empty()) return std::nullopt;
    std::uint64_t pattern = 0;
    for (char c : digits) {
      const int d = hex_value(c);
      if (d < 0) return std::nullopt;
      pattern = pattern * 16 + static_cast<std::uint64_t>(d);
      // Checked after each digit, so the pattern never outgrows 64 bits. Leading zeros add nothing
      // and may be of any number: "$00000000FF" is 255, but "$100000000" is refused.
      if (pattern > 0xFFFFFFFFu) return std::nullopt;
    }
    std::uint32_t bits = static_cast<std::uint32_t>(pattern);
    // Negated as unsigned, where wrapping is defined: "-$1" gives the bits FFFFFFFF, which is -1,
    // and "-$FFFFFFFF" gives 1.
    if (negative) bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
  }

  if (rest.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // The limit is one above the largest positive value, so that "-2147483648" gets through.
    // Testing inside the loop keeps a long run of digits from overflowing the 64-bit magnitude.
    if (magnitude > 2147483648) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  // Only an unsigned or "+" 2147483648 is caught here.
  if (value > 2147483647) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string reference_write(std::int32_t value) {
  // Widened first, because -2147483648 has no positive counterpart in 32 bits.
  std::int64_t v = value;
  const bool negative = v < 0;
  if (negative) v = -v;
  std::string digits;
  // The body runs at least once, so 0 gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v != 0);
  return negative ? "-" + digits : digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> expected = reference_read(text);

  std::optional<std::int32_t> got;
  try {
    got = ParseIntText(text);
  } catch (const CalcFault& fault) {
    require(fault.kind() == FaultKind::EConvertError, "rejection is not EConvertError", text);
    // The message must hold the whole input, including bytes after a NUL that the reading itself
    // ignored.
    require(fault.message() == "'" + std::string(text) + "' is not a valid integer value",
            "rejection message is not exact", text);
  }
  // Agreement on acceptance comes first. Once it holds, a value in one optional means a value in
  // the other, so both can be dereferenced below.
  require(got.has_value() == expected.has_value(),
          got ? "accepted a text the integer syntax refuses" : "rejected a valid integer text",
          text);
  if (!got) return 0;
  require(*got == *expected, "read a different value", text);

  const FieldText written = FormatIntText(*got);
  require(written == reference_write(*got), "written text is not canonical decimal", written);
  require(ParseIntText(written) == *got, "written text does not read back", written);
  return 0;
}
