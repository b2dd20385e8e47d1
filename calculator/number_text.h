#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvia::calculator {

// The text of one page field: 8-bit bytes, possibly empty. Conversions read
// up to the end or the first NUL, whichever comes first.
using FieldText = std::string;

// The process-wide decimal separator, shared by every real conversion on
// every thread. Each conversion reads it once, at its start. It is "." until
// someone sets it: the program's mains call reload_decimal_separator_from_locale()
// at start-up (no static initialiser reads the locale, so a library user and
// the tests see "." unless they ask otherwise).
char decimal_separator() noexcept;
void set_decimal_separator(char separator) noexcept;
// False for a character that is already part of the number syntax (a digit,
// blank, "+", "-", "E", "e") or NUL, any of which would make texts
// ambiguous as a separator: is_usable_separator(',') is true, ('E') false.
bool is_usable_separator(char c) noexcept;
// Sets the separator from the locale the environment names (LC_ALL,
// LC_NUMERIC, LANG), "." when that locale's decimal point is not exactly one
// byte or is not is_usable_separator.
// Reads the locale through a locale object of its own, without touching the
// process's global locale. Called at start-up and again when the host is told
// settings changed. Returns the separator now in force.
char reload_decimal_separator_from_locale() noexcept;

struct ScaledValue {
  long double value;
  bool overflowed;  // some step of the scaling left the extended range
};

// v × 10^n by the table of powers of ten, each step rounded to extended:
// factors 10^(m mod 32), 10^(32·(⌊m/32⌋ mod 16)), 10^(512·⌊m/512⌋) for
// m = |n| < 5120 (multiplied for n > 0, divided for n < 0); 0 for n ≤ −5120;
// for n ≥ 5120 steps of 10^4608 come first. Runs in the caller's x87
// environment, so it assumes 64-bit precision and rounding to nearest, and an
// overflow traps if the caller unmasked it.
ScaledValue ScaleByPowerOfTen(long double v, int n) noexcept;

// A field's text to an extended real, e.g. " 12 " → 12, "1E" → 1, "-." → −0.
// Throws CalcFault EConvertError "'<text>' is not a valid floating point
// value" for anything else (1E4933, "0x10", "1,5" under "."), quoting the
// whole text byte for byte, also what follows a NUL. Reads up to the first
// NUL; any number of digits, in linear time. Works with x87 faults masked,
// 64-bit precision and rounding to nearest whatever the caller set, and
// leaves the calling thread's control word and flags as it found them.
long double ParseFloatText(std::string_view text);

// An extended real as general-format text of at most 15 significant digits:
// 1/3 → "0.333333333333333", 1E15 → "1E15", 0.00001 → "1E-5",
// subnormals and zeros → "0", infinities "INF"/"-INF", NaN "NAN". Rounds
// twice: to 18 digits by ScaleByPowerOfTen, then to 15 by the 16th digit
// with halves away from zero. Leaves the x87 control word and flags as found.
FieldText FormatFloatText(long double value);

// A field's text to a 32-bit signed integer: decimal, or hexadecimal after
// "$", "x", "X", "0x", "0X" ("$FFFFFFFF" → −1, at most 8 significant hex
// digits). Leading blanks are skipped, trailing ones reject. Throws CalcFault
// EConvertError "'<text>' is not a valid integer value" otherwise.
std::int32_t ParseIntText(std::string_view text);

// Decimal digits with "-" when negative: −2147483648 → "-2147483648".
FieldText FormatIntText(std::int32_t value);

}  // namespace quorvia::calculator
