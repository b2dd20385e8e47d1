// ParseFloatText and FormatFloatText on arbitrary bytes, under "." and ",".
//
// Checked for every input:
// - a rejection is EConvertError quoting the whole input byte for byte;
// - acceptance agrees with an independent reading of the number syntax, and
//   a syntactically valid text is only refused when its value or its digits
//   leave the extended range;
// - short texts (digits below 2^64, |exponent| <= 27) give the nearest
//   extended value, computed here with one exact-operand x87 step;
// - the result does not depend on the caller's x87 control word, and the
//   caller's control word and flags survive the call;
// - what FormatFloatText writes for an accepted value is well formed, is read
//   back, and is a fixed point: formatting the value read back writes the
//   same text again (15 digits cannot round-trip every extended value, so
//   "same text" is the exact property, not "same bits").
// Inputs of 10 bytes or more also supply an extended bit pattern for
// FormatFloatText on its own, infinities, NaNs and subnormals included.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "calculator/calc_fault.h"
#include "calculator/fpu_environment.h"
#include "calculator/number_text.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using quorvia::calculator::bits_of;
using quorvia::calculator::CalcFault;
using quorvia::calculator::current_control_word;
using quorvia::calculator::current_status_word;
using quorvia::calculator::extended_from_bits;
using quorvia::calculator::FaultKind;
using quorvia::calculator::FieldText;
using quorvia::calculator::FormatFloatText;
using quorvia::calculator::ParseFloatText;
using quorvia::calculator::set_decimal_separator;

void require(bool ok, const char* what, std::string_view text) {
  if (!ok) quorvia::fuzzing::fail_on_text("parse_float_fuzz", what, text);
}

// Faults unmasked except denormal, underflow and precision; 53-bit
// significand; rounding towards zero. A conversion that relied on the
// caller's setting would round differently here, or trap.
constexpr std::uint16_t kHostileControlWord = 0x0E72;
constexpr std::uint16_t kFlagBits = 0x003F;

void load_control_word(std::uint16_t cw) {
  asm volatile("fnclex\n\tfldcw %0" ::"m"(cw) : "memory");
}

struct Outcome {
  std::optional<long double> value;  // empty: rejected
  std::string message;
};

Outcome parse(std::string_view text) {
  try {
    return {ParseFloatText(text), {}};
  } catch (const CalcFault& fault) {
    require(fault.kind() == FaultKind::EConvertError, "rejection is not EConvertError", text);
    return {std::nullopt, fault.message()};
  }
}

bool same_bits(long double a, long double b) {
  return bits_of(a) == bits_of(b);
}

bool same_outcome(const Outcome& a, const Outcome& b) {
  if (a.value.has_value() != b.value.has_value()) return false;
  return a.value ? same_bits(*a.value, *b.value) : a.message == b.message;
}

// Parses under the default control word and again under a hostile one; both
// must agree, and neither may disturb the caller's control word or flags.
Outcome checked_parse(std::string_view text) {
  const std::uint16_t cw = current_control_word();
  const std::uint16_t flags = current_status_word() & kFlagBits;
  Outcome plain = parse(text);
  require(current_control_word() == cw, "control word changed", text);
  require((current_status_word() & kFlagBits) == flags, "status flags changed", text);

  load_control_word(kHostileControlWord);
  Outcome hostile = parse(text);
  const std::uint16_t hostile_cw = current_control_word();
  const std::uint16_t hostile_flags = current_status_word() & kFlagBits;
  load_control_word(cw);
  require(hostile_cw == kHostileControlWord, "hostile control word changed", text);
  require(hostile_flags == 0, "flags left behind under the hostile control word", text);
  require(same_outcome(plain, hostile), "result depends on the caller's control word", text);
  return plain;
}

// The number syntax read independently of the code under test.
struct Syntax {
  bool valid = false;
  bool negative = false;
  std::string digits;  // integer and fraction digits, separator dropped
  int fraction_digits = 0;
  int exponent = 0;  // T
};

Syntax read_syntax(std::string_view text, char sep) {
  Syntax s;
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::size_t i = 0;
  auto digit_at = [&](std::size_t k) {
    return k < text.size() && text[k] >= '0' && text[k] <= '9';
  };
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) s.negative = text[i++] == '-';
  bool took = false;
  while (digit_at(i)) s.digits += text[i++], took = true;
  if (i < text.size() && text[i] == sep) {
    ++i;
    took = true;
    while (digit_at(i)) s.digits += text[i++], ++s.fraction_digits;
  }
  if (!took) return s;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    int t = 0;
    while (t < 500 && digit_at(i)) t = t * 10 + (text[i++] - '0');
    s.exponent = minus ? -t : t;
  }
  while (i < text.size() && text[i] == ' ') ++i;
  s.valid = i == text.size();
  return s;
}

// Digits without leading zeros, and the decimal exponent of the first of
// them: the value is 0 or lies in [10^lead, 10^(lead+1)).
struct Magnitude {
  std::size_t significant = 0;
  long lead = 0;
};

Magnitude magnitude_of(const Syntax& s) {
  const std::size_t first = s.digits.find_first_not_of('0');
  if (first == std::string::npos) return {};
  const std::size_t significant = s.digits.size() - first;
  return {significant, static_cast<long>(significant) - 1 + s.exponent - s.fraction_digits};
}

// For digits below 2^64 and |T - F| <= 27 the value is the nearest extended
// number: A and 10^|k| are both exact, so one rounded x87 step gives it.
std::optional<long double> exact_value(const Syntax& s) {
  std::uint64_t a = 0;
  for (char c : s.digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (a > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    a = a * 10 + d;
  }
  const int k = s.exponent - s.fraction_digits;
  if (k < -27 || k > 27) return std::nullopt;
  long double power = 1.0L;
  for (int j = 0; j < (k < 0 ? -k : k); ++j) power *= 10.0L;
  volatile long double operand = static_cast<long double>(a);
  long double value = k < 0 ? operand / power : operand * power;
  return s.negative ? -value : value;
}

bool is_number_char(char c, char sep) {
  return (c >= '0' && c <= '9') || c == '-' || c == 'E' || c == sep;
}

// What FormatFloatText writes for `value` under `sep`.
void check_format(long double value, char sep, std::string_view origin) {
  const FieldText text = FormatFloatText(value);
  require(!text.empty() && text.size() <= 23, "formatted text has a bad length", text);
  if (std::isnan(value)) {
    require(text == "NAN", "NaN not written NAN", origin);
    return;
  }
  if (std::isinf(value)) {
    require(text == (value < 0 ? "-INF" : "INF"), "infinity not written [-]INF", origin);
    return;
  }
  const bool tiny = std::fabs(value) < std::numeric_limits<long double>::min();
  require((text == "0") == tiny, "only zeros and subnormals are written 0", origin);
  for (char c : text) require(is_number_char(c, sep), "formatted text has a stray character", text);
  const std::size_t sep_at = text.find(sep);
  const std::size_t e_at = text.find('E');
  if (sep_at != std::string::npos) {
    const std::size_t end = e_at == std::string::npos ? text.size() : e_at;
    require(sep_at + 1 < end, "separator without a digit after it", text);
    require(text[end - 1] != '0', "trailing zero after the separator", text);
  }

  const Outcome back = checked_parse(text);
  require(back.value.has_value(), "formatted text is not read back", text);
  const long double w = *back.value;
  require(std::signbit(w) == std::signbit(value) || tiny, "sign lost in the round trip", text);
  if (tiny || std::fabs(w) < std::numeric_limits<long double>::min()) return;
  // 15 digits rounded half away: within half a unit of the 15th digit.
  require(std::fabs(w - value) <= std::fabs(value) * 1e-14L, "formatted text is far from the value",
          text);
  require(FormatFloatText(w) == text, "formatting is not a fixed point", text);
}

void check_text(std::string_view text, char sep) {
  set_decimal_separator(sep);
  const Outcome got = checked_parse(text);
  const Syntax syntax = read_syntax(text, sep);

  if (!got.value) {
    const std::string expected = "'" + std::string(text) + "' is not a valid floating point value";
    require(got.message == expected, "rejection message is not exact", text);
    if (syntax.valid) {
      const Magnitude m = magnitude_of(syntax);
      require(m.lead >= 4932 || m.significant >= 4933, "a number within range was rejected", text);
    }
    return;
  }

  require(syntax.valid, "accepted a text outside the number syntax", text);
  const long double value = *got.value;
  require(std::isfinite(value), "accepted text gave INF or NAN", text);
  require(std::signbit(value) == syntax.negative, "sign of the value does not follow the text",
          text);
  const Magnitude m = magnitude_of(syntax);
  require(m.lead <= 4932 && m.significant <= 4933, "accepted a text beyond the extended range",
          text);
  if (const std::optional<long double> exact = exact_value(syntax)) {
    require(same_bits(value, *exact), "short text not read as the nearest extended value", text);
  }
  check_format(value, sep, text);
}

// An 80-bit pattern from raw bytes, with the explicit integer bit made to
// agree with the exponent: the unit never produces other encodings.
long double extended_from(const std::uint8_t* data) {
  std::uint64_t significand;
  std::uint16_t sign_exponent;
  std::memcpy(&significand, data, sizeof significand);
  std::memcpy(&sign_exponent, data + 8, sizeof sign_exponent);
  constexpr std::uint64_t kIntegerBit = std::uint64_t{1} << 63;
  if ((sign_exponent & 0x7FFF) == 0) {
    significand &= ~kIntegerBit;
  } else {
    significand |= kIntegerBit;
  }
  return extended_from_bits(sign_exponent, significand);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_text(text, '.');
  check_text(text, ',');

  if (text.find_first_of(".,") == std::string_view::npos) {
    // Without either separator in it, a text reads the same under both.
    set_decimal_separator('.');
    const Outcome dot = parse(text);
    set_decimal_separator(',');
    const Outcome comma = parse(text);
    require(same_outcome(dot, comma), "separator changed the reading of a text without one", text);
  }

  if (size >= 10) {
    const long double value = extended_from(data);
    set_decimal_separator(data[0] & 1 ? ',' : '.');
    check_format(value, data[0] & 1 ? ',' : '.', text.substr(0, 10));
  }
  set_decimal_separator('.');
  return 0;
}
