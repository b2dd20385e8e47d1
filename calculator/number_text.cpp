#include "calculator/number_text.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

#include "calculator/calc_fault.h"
#include "calculator/fpu_environment.h"
#include "calculator/powers_of_ten.h"

namespace quorvia::calculator {
namespace {

std::atomic<char> g_separator{'.'};

bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

unsigned digit_of(char c) {
  return static_cast<unsigned char>(c - '0');
}

// Conversions read a field up to its first NUL.
std::string_view up_to_nul(std::string_view text) {
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul == nullptr) return text;
  return text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
}

// x87 state for the duration of a conversion: all faults masked, 64-bit
// significand, round to nearest. On exit the caller's control word comes back
// and the flags are as the caller left them, so a conversion never leaves a
// flag of its own behind. The common case (no flags pending on entry) avoids
// the slow fnstenv/fldenv pair. SSE state is not touched: all arithmetic here
// is x87.
class X87Session {
 public:
  X87Session() noexcept {
    asm volatile("fnstcw %0" : "=m"(saved_cw_)::"memory");
    std::uint16_t sw;
    asm volatile("fnstsw %0" : "=am"(sw)::"memory");
    if ((sw & kFlagBits) != 0) {
      // Flags already raised: only fldenv can give them back as they were.
      asm volatile("fnstenv %0" : "=m"(saved_env_)::"memory");
      restore_env_ = true;
    }
    asm volatile("fldcw %0" ::"m"(kWorkingControlWord) : "memory");
  }
  ~X87Session() {
    if (restore_env_) {
      asm volatile("fldenv %0" ::"m"(saved_env_) : "memory");
    } else {
      asm volatile("fnclex\n\tfldcw %0" ::"m"(saved_cw_) : "memory");
    }
  }
  X87Session(const X87Session&) = delete;
  X87Session& operator=(const X87Session&) = delete;

 private:
  // Exception flags, stack fault and the error summary.
  static constexpr std::uint16_t kFlagBits = 0x00FF;
  // kCalcControlWord but for the infinity-control bit, which no x87 reads:
  // this is the word a thread starts with, so loading it is no real change
  // of the control word, which costs tens of nanoseconds on entry and exit.
  static constexpr std::uint16_t kWorkingControlWord = 0x037F;
  std::uint16_t saved_cw_ = 0;
  bool restore_env_ = false;
  unsigned char saved_env_[28] = {};
};

// The parts of a real's text, found without any floating-point arithmetic.
struct RealText {
  bool negative = false;
  const char* int_digits = nullptr;
  std::size_t int_count = 0;
  const char* fraction_digits = nullptr;
  std::size_t fraction_count = 0;
  int exponent = 0;  // T
  // The digits read as one integer, valid while it stays below 2^64.
  std::uint64_t integer = 0;
  bool integer_fits = true;
};

// integer ← integer × 10 + d, or false, leaving integer alone, when that
// would reach 2^64.
bool append_digit(std::uint64_t& integer, unsigned d) {
  constexpr std::uint64_t kLimit = UINT64_MAX / 10;
  if (integer > kLimit || (integer == kLimit && d > UINT64_MAX % 10)) return false;
  integer = integer * 10 + d;
  return true;
}

// Takes a run of digits; returns where it ends.
std::size_t take_digits(const char* s, std::size_t n, std::size_t i, RealText& r) {
  for (; i < n && is_digit(s[i]); ++i) {
    if (r.integer_fits) r.integer_fits = append_digit(r.integer, digit_of(s[i]));
  }
  return i;
}

// The syntax of a real up to the end or a NUL; false for a text that is none.
bool scan_real(const char* s, std::size_t n, char sep, RealText& r) {
  std::size_t i = 0;
  while (i < n && s[i] == ' ') ++i;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    r.negative = s[i] == '-';
    ++i;
  }
  const std::size_t mantissa_start = i;
  r.int_digits = s + i;
  const std::size_t int_end = take_digits(s, n, i, r);
  r.int_count = int_end - i;
  i = int_end;
  if (i < n && s[i] == sep && sep != '\0') {
    ++i;
    r.fraction_digits = s + i;
    const std::size_t fraction_end = take_digits(s, n, i, r);
    r.fraction_count = fraction_end - i;
    i = fraction_end;
  }
  if (i == mantissa_start) return false;

  if (i < n && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    bool exponent_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      exponent_negative = s[i] == '-';
      ++i;
    }
    // Stopping at 500 bounds T; a further digit is then left over and rejects.
    while (i < n && is_digit(s[i]) && r.exponent < 500) {
      r.exponent = r.exponent * 10 + static_cast<int>(digit_of(s[i]));
      ++i;
    }
    if (exponent_negative) r.exponent = -r.exponent;
  }
  while (i < n && s[i] == ' ') ++i;
  return i == n || s[i] == '\0';  // a NUL ends the text; what follows is not looked at
}

// T − F, clamped below at −5120 where every scaling gives 0 (also keeps a
// huge digit count in range).
int scale_of(const RealText& r) {
  const auto f = static_cast<long long>(std::min(r.fraction_count, std::size_t{1} << 20));
  return static_cast<int>(std::max(static_cast<long long>(r.exponent) - f, -5120LL));
}

__extension__ using Uint128 = unsigned __int128;

constexpr std::uint64_t kPow5[28] = {
    1ull,
    5ull,
    25ull,
    125ull,
    625ull,
    3125ull,
    15625ull,
    78125ull,
    390625ull,
    1953125ull,
    9765625ull,
    48828125ull,
    244140625ull,
    1220703125ull,
    6103515625ull,
    30517578125ull,
    152587890625ull,
    762939453125ull,
    3814697265625ull,
    19073486328125ull,
    95367431640625ull,
    476837158203125ull,
    2384185791015625ull,
    11920928955078125ull,
    59604644775390625ull,
    298023223876953125ull,
    1490116119384765625ull,
    7450580596923828125ull,
};

// ±m × 2^e, m's top bit set, as an extended value (normal range only).
long double make_extended(std::uint64_t m, int e, bool negative) {
  return extended_from_bits(static_cast<std::uint16_t>((negative ? 0x8000 : 0) | (e + 63 + 16383)),
                            m);
}

// q × 2^e2, plus something below q's last bit when sticky, rounded to the
// extended format (nearest, ties to even). Only for normal results.
long double round_to_extended(Uint128 q, int e2, bool sticky, bool negative) {
  const auto hi = static_cast<std::uint64_t>(q >> 64);
  const int length =
      hi != 0 ? 128 - __builtin_clzll(hi) : 64 - __builtin_clzll(static_cast<std::uint64_t>(q));
  std::uint64_t m;
  int e;
  if (length <= 64) {
    m = static_cast<std::uint64_t>(q) << (64 - length);
    e = e2 + length - 64;
  } else {
    const int drop = length - 64;
    m = static_cast<std::uint64_t>(q >> drop);
    e = e2 + drop;
    const bool half = ((q >> (drop - 1)) & 1u) != 0;
    const bool below = sticky || (q & ((Uint128{1} << (drop - 1)) - 1u)) != 0;
    if (half && (below || (m & 1u) != 0) && ++m == 0) {
      m = 1ull << 63;
      ++e;
    }
  }
  return make_extended(m, e, negative);
}

// ±a × 10^n for a < 2^64 and |n| ≤ 27 by integer arithmetic. The reading's
// rule is then a single multiply or divide by an exact power of ten, rounded
// once, so the exactly rounded quotient or product is the same bits, and no
// x87 instruction (slow to save, restore and clear) is needed.
long double scale_exactly(std::uint64_t a, int n, bool negative) {
  if (a == 0) return negative ? -0.0L : 0.0L;
  if (n >= 0) return round_to_extended(Uint128{a} * kPow5[n], n, false, negative);
  // a / (5^k × 2^k). With both normalised to [2^63, 2^64), one 128-by-64
  // division gives a quotient of exactly 64 bits, and the remainder decides
  // the rounding.
  const int k = -n;
  const int a_zeros = __builtin_clzll(a);
  const int d_zeros = __builtin_clzll(kPow5[k]);
  const std::uint64_t an = a << a_zeros;
  const std::uint64_t dn = kPow5[k] << d_zeros;
  const bool at_least_one = an >= dn;  // an/dn in [1, 2): one bit less of shift
  const std::uint64_t hi = at_least_one ? an >> 1 : an;
  const std::uint64_t lo = at_least_one ? an << 63 : 0;
  std::uint64_t q;
  std::uint64_t r;
  asm("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(dn));  // hi < dn: no overflow
  int e = (at_least_one ? -63 : -64) + d_zeros - a_zeros - k;
  const std::uint64_t rest = dn - r;  // r vs dn/2 without overflow
  if ((r > rest || (r == rest && (q & 1u) != 0)) && ++q == 0) {
    q = 1ull << 63;
    ++e;
  }
  return make_extended(q, e, negative);
}

// A ← A×10 + d for every digit, each step rounded to extended once A leaves
// the 64-bit integers, where until then every step is exact and an integer
// gives the same bits. Monotonic, so an overflowed A stays infinite.
long double accumulate(const char* s, std::size_t n, std::uint64_t& integer, bool& wide,
                       long double a) {
  std::size_t i = 0;
  if (!wide) {
    for (; i < n; ++i) {
      if (!append_digit(integer, digit_of(s[i]))) {
        wide = true;
        a = static_cast<long double>(integer);
        break;
      }
    }
  }
  for (; i < n; ++i) {
    a = a * 10.0L;
    a = a + static_cast<long double>(digit_of(s[i]));
  }
  return a;
}

// The general reading in extended arithmetic, run inside an X87Session.
// Kept out of line so that the arithmetic cannot drift across the session's
// control-word changes.
[[gnu::noinline]] bool compute_real(const RealText& r, long double* out) {
  std::uint64_t integer = r.integer;
  bool wide = false;
  long double a = 0;
  if (!r.integer_fits) {  // otherwise the scan has the exact A already
    integer = 0;
    a = accumulate(r.int_digits, r.int_count, integer, wide, a);
    a = accumulate(r.fraction_digits, r.fraction_count, integer, wide, a);
  }
  if (!wide) a = static_cast<long double>(integer);
  if (std::isinf(a)) return false;
  const ScaledValue scaled = ScaleByPowerOfTen(a, scale_of(r));
  if (scaled.overflowed) return false;
  *out = r.negative ? -scaled.value : scaled.value;
  return true;
}

constexpr std::uint64_t kPow10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

// 0.digits × 10^exponent, digits an integer of at most 15 digits without
// trailing zeros.
struct DecimalDigits {
  std::uint64_t digits;
  int count;
  int exponent;
};

// An integral extended value below 2^63 as an integer. Adding 2^63 rounds to
// an integer (ties to even) and leaves a number whose significand is 2^63 + N.
std::uint64_t round_to_integer(long double x) {
  return bits_of(x + 0x1p63L).significand - (1ull << 63);
}

// The two roundings of a normal magnitude a = 2^e…: to 18 digits in extended
// arithmetic, then to 15 by the 16th digit with halves going up.
[[gnu::noinline]] DecimalDigits round_to_digits(long double a, int e) {
  // e × log10(2) with the quotient towards minus infinity (arithmetic shift).
  const int d0 = ((e * 19728) >> 16) + 1;
  std::uint64_t raw = round_to_integer(ScaleByPowerOfTen(a, 18 - d0).value);
  int exponent = d0;
  if (raw >= kPow10[18]) {
    std::uint64_t q = raw / 10;
    const std::uint64_t r = raw % 10;
    if (r > 5 || (r == 5 && (q & 1u) != 0)) ++q;
    raw = q;
    ++exponent;
  }
  int count = 18;
  while (count > 1 && raw < kPow10[count - 1]) --count;
  exponent += count - 18;

  std::uint64_t digits;
  if (count > 15) {
    digits = raw / kPow10[count - 15];
    if ((raw / kPow10[count - 16]) % 10 >= 5) ++digits;
    if (digits == kPow10[15]) {
      digits = kPow10[14];
      ++exponent;
    }
  } else {
    digits = raw * kPow10[15 - count];
  }
  int kept = 15;
  // The bound keeps the loop finite even if the scaling ever gave 0 (it
  // cannot for a normal value on the x87, but an emulator may).
  while (kept > 1 && digits % 10 == 0) {
    digits /= 10;
    --kept;
  }
  return {digits, kept, exponent};
}

// Writes count digits of v, most significant first.
void put_digits(char* out, std::uint64_t v, int count) {
  for (int k = count; k-- > 0;) {
    out[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

char decimal_separator() noexcept {
  return g_separator.load(std::memory_order_relaxed);
}

void set_decimal_separator(char separator) noexcept {
  g_separator.store(separator, std::memory_order_relaxed);
}

bool is_usable_separator(char c) noexcept {
  return c != '\0' && c != ' ' && c != '+' && c != '-' && c != 'E' && c != 'e' && !is_digit(c);
}

char reload_decimal_separator_from_locale() noexcept {
  char separator = '.';
  // A locale object of our own: the process's global locale stays untouched.
  if (locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr))) {
    const char* radix = nl_langinfo_l(RADIXCHAR, loc);
    if (radix != nullptr && radix[0] != '\0' && radix[1] == '\0' && is_usable_separator(radix[0]))
      separator = radix[0];
    freelocale(loc);
  }
  set_decimal_separator(separator);
  return separator;
}

ScaledValue ScaleByPowerOfTen(long double v, int n) noexcept {
  if (n == 0) return {v, false};
  if (n <= -5120) return {0.0L, false};
  long double x = v;
  unsigned m;
  if (n > 0) {
    m = static_cast<unsigned>(n);
    // Beyond the table: whole steps of 10^4608 first (no caller reads that far).
    for (; m >= 5120; m -= 4608) x = x * kPowersOfTen512[9];
    if (m % 32 != 0) x = x * kPowersOfTen[m % 32];
    if ((m / 32) % 16 != 0) x = x * kPowersOfTen32[(m / 32) % 16];
    if (m / 512 != 0) x = x * kPowersOfTen512[m / 512];
  } else {
    m = static_cast<unsigned>(-n);
    if (m % 32 != 0) x = x / kPowersOfTen[m % 32];
    if ((m / 32) % 16 != 0) x = x / kPowersOfTen32[(m / 32) % 16];
    if (m / 512 != 0) x = x / kPowersOfTen512[m / 512];
  }
  return {x, std::isinf(x) && !std::isinf(v)};
}

long double ParseFloatText(std::string_view text) {
  const char sep = decimal_separator();
  RealText r;
  // No character of the syntax is a NUL, so the scan itself stops there.
  if (!scan_real(text.data(), text.size(), sep, r)) throw CalcFault::not_a_float(text);
  if (r.integer_fits) {
    const int n = scale_of(r);
    if (n >= -27 && n <= 27) return scale_exactly(r.integer, n, r.negative);
  }
  long double value = 0;
  bool ok;
  {
    X87Session session;
    ok = compute_real(r, &value);
  }
  if (!ok) throw CalcFault::not_a_float(text);
  return value;
}

FieldText FormatFloatText(long double value) {
  const char sep = decimal_separator();
  const auto [sign_exponent, significand] = bits_of(value);
  const bool negative = (sign_exponent & 0x8000) != 0;
  const auto biased = static_cast<std::uint16_t>(sign_exponent & 0x7FFF);
  if (biased == 0x7FFF) {
    if (significand == (1ull << 63)) return negative ? "-INF" : "INF";
    return "NAN";
  }
  if (biased == 0) return "0";                 // zeros and subnormals
  if ((significand >> 63) == 0) return "NAN";  // unnormal: the FPU rejects it as invalid
  DecimalDigits r;
  {
    X87Session session;
    r = round_to_digits(extended_from_bits(biased, significand), biased - 16383);
  }

  char buf[32];
  char* p = buf;
  if (negative) *p++ = '-';
  const int d = r.exponent;
  if (d >= 1 && d <= 15) {
    if (r.count <= d) {
      put_digits(p, r.digits, r.count);
      p += r.count;
      std::memset(p, '0', static_cast<std::size_t>(d - r.count));
      p += d - r.count;
    } else {
      put_digits(p, r.digits / kPow10[r.count - d], d);
      p += d;
      *p++ = sep;
      put_digits(p, r.digits % kPow10[r.count - d], r.count - d);
      p += r.count - d;
    }
  } else if (d >= -3 && d <= 0) {
    *p++ = '0';
    *p++ = sep;
    std::memset(p, '0', static_cast<std::size_t>(-d));
    p += -d;
    put_digits(p, r.digits, r.count);
    p += r.count;
  } else {
    put_digits(p, r.digits / kPow10[r.count - 1], 1);
    ++p;
    if (r.count > 1) {
      *p++ = sep;
      put_digits(p, r.digits % kPow10[r.count - 1], r.count - 1);
      p += r.count - 1;
    }
    *p++ = 'E';
    p = std::to_chars(p, buf + sizeof buf, d - 1).ptr;
  }
  return FieldText(buf, static_cast<std::size_t>(p - buf));
}

std::int32_t ParseIntText(std::string_view text) {
  const std::string_view s = up_to_nul(text);
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && s[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  const std::size_t digits_start = i;
  std::uint32_t pattern = 0;
  if (hex) {
    int significant = 0;
    for (; i < n; ++i) {
      const char c = s[i];
      unsigned d;
      if (is_digit(c)) {
        d = digit_of(c);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else {
        break;
      }
      if (significant != 0 || d != 0) {
        if (++significant > 8) throw CalcFault::not_an_integer(text);
      }
      pattern = (pattern << 4) | d;
    }
  } else {
    // Saturate just above the largest magnitude so long digit runs cannot wrap.
    constexpr std::uint64_t kCap = 2147483649ull;
    std::uint64_t magnitude = 0;
    for (; i < n && is_digit(s[i]); ++i)
      magnitude = std::min(magnitude * 10 + digit_of(s[i]), kCap);
    if (magnitude > (negative ? 2147483648ull : 2147483647ull))
      throw CalcFault::not_an_integer(text);
    pattern = static_cast<std::uint32_t>(magnitude);
  }
  if (i == digits_start || i != n) throw CalcFault::not_an_integer(text);
  if (negative) pattern = 0u - pattern;
  return static_cast<std::int32_t>(pattern);
}

FieldText FormatIntText(std::int32_t value) {
  char buf[12];
  const char* const end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return FieldText(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace quorvia::calculator
