#include "calculator/operations.h"

#include <array>
#include <limits>

#include "calculator/calc_fault.h"
#include "calculator/fpu_environment.h"

namespace quorvia::calculator {
namespace {

// The stored extended constants, by bit pattern so no decimal conversion can
// shift their last bit.
constexpr long double kPi = extended_from_bits(0x4000, 0xC90FDAA22168C235);
constexpr long double kNearZeroBound = extended_from_bits(0x3FC9, 0xE69594BEC44DE15B);  // ~1E-16

// Every operand of Factorial above this has at least 200 factors, whose
// product exceeds the double range whatever the smallest one is.
constexpr double kFactorialLimit = 199.0;

long double read_real(const Fields& f, Field field) {
  return ParseFloatText(f.text(field));
}
std::int32_t read_int(const Fields& f, Field field) {
  return ParseIntText(f.text(field));
}

Outcome write_real(Fields& f, long double value) {
  f.set_text(Field::Edit3, FormatFloatText(value));
  return Outcome::Completed;
}

Outcome write_int(Fields& f, std::int32_t value) {
  f.set_text(Field::Edit3, FormatIntText(value));
  return Outcome::Completed;
}

// e^a as 2^f × 2^n with t = a × log2 e, n = t to the nearest integer (ties to
// even) and f = t − n in [−0.5, 0.5], the range of f2xm1.
long double exp_of(long double a) {
  const long double t = x87::multiply(a, x87::kLog2OfE);
  const long double n = x87::round_to_integer(t);
  const long double frac = x87::subtract(t, n);
  const long double two_to_frac = x87::add(x87::exp2_minus1(frac), 1.0L);
  return x87::scale(two_to_frac, n);
}

// Quotient and remainder share the checks: −2147483648 / −1 has no 32-bit
// quotient, so the remainder of that division fails too.
void check_int_division(std::int32_t a, std::int32_t b) {
  if (b == 0) throw CalcFault::arithmetic(FaultKind::EDivByZero);
  if (a == std::numeric_limits<std::int32_t>::min() && b == -1) {
    throw CalcFault::arithmetic(FaultKind::EIntOverflow);
  }
}

}  // namespace

double Factorial(double x) {
  FpuEnvironment env;
  if (!(x > 0.0)) return 1.0;
  if (x > kFactorialLimit) throw CalcFault::arithmetic(FaultKind::EOverflow);

  // x, x − 1, x − 2, ... while positive; at most 199 of them below the limit.
  std::array<double, 200> factors;
  std::size_t count = 0;
  for (double factor = x; factor > 0.0 && count < factors.size();
       factor = x87::chained::round_to_double(x87::chained::subtract(factor, 1.0L))) {
    factors[count++] = factor;
  }
  // Smallest factor first; every product is rounded to double, and that
  // rounding is where the overflow shows.
  double product = 1.0;
  while (count > 0) {
    product = x87::chained::round_to_double(x87::chained::multiply(product, factors[--count]));
  }
  return product;
}

std::int32_t RangeSum(std::int32_t lower, std::int32_t upper) noexcept {
  if (upper < lower) return 0;
  // count × (lower + upper) / 2, of which exactly one of count and
  // lower + upper is even. Unsigned 64-bit arithmetic wraps without undefined
  // behaviour, and its low 32 bits are the wrapped 32-bit sum.
  const std::uint64_t count = static_cast<std::uint64_t>(std::int64_t{upper} - lower) + 1;
  const std::int64_t ends = std::int64_t{lower} + upper;
  const std::uint64_t sum = count % 2 == 0 ? (count / 2) * static_cast<std::uint64_t>(ends)
                                           : count * static_cast<std::uint64_t>(ends / 2);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
}

bool NearZero(long double x) noexcept {
  return x <= kNearZeroBound && x >= -kNearZeroBound;
}

Outcome add(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  const long double b = read_real(f, Field::Edit2);
  return write_real(f, x87::add(a, b));
}

Outcome subtract(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  const long double b = read_real(f, Field::Edit2);
  return write_real(f, x87::subtract(a, b));
}

Outcome multiply(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  const long double b = read_real(f, Field::Edit2);
  return write_real(f, x87::multiply(a, b));
}

Outcome divide(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  // A near-zero dividend ends before the divisor is read, so a bad divisor
  // text goes unreported then.
  if (NearZero(a)) return Outcome::Quiet;
  const long double b = read_real(f, Field::Edit2);
  if (NearZero(b)) return Outcome::Quiet;
  return write_real(f, x87::divide(a, b));
}

Outcome square(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  return write_real(f, x87::multiply(a, a));
}

Outcome square_root(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  return write_real(f, x87::square_root(a));
}

Outcome fact(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  // Rounding to double can overflow on its own, for either sign.
  return write_real(f, Factorial(x87::round_to_double(a)));
}

Outcome int_div(Fields& f) {
  const std::int32_t a = read_int(f, Field::Edit1);
  const std::int32_t b = read_int(f, Field::Edit2);
  check_int_division(a, b);
  return write_int(f, a / b);
}

Outcome int_mod(Fields& f) {
  const std::int32_t a = read_int(f, Field::Edit1);
  const std::int32_t b = read_int(f, Field::Edit2);
  check_int_division(a, b);
  return write_int(f, a % b);
}

Outcome ln(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  return write_real(f, x87::y_log2_x(x87::kLn2, a));
}

Outcome power(Fields& f) {
  FpuEnvironment env;
  // The exponent is read first, so a bad exponent is the one reported.
  const long double y = read_real(f, Field::Edit2);
  const long double x = read_real(f, Field::Edit1);
  const long double z = x87::multiply(y, x87::y_log2_x(x87::kLn2, x));
  return write_real(f, exp_of(z));
}

Outcome exp(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  return write_real(f, exp_of(a));
}

Outcome sin(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  const x87::RangedResult r = x87::sine(a);
  return write_real(f, r.in_range ? r.value : 0.0L);
}

Outcome cos(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  const x87::RangedResult r = x87::cosine(a);
  return write_real(f, r.in_range ? r.value : 0.0L);
}

Outcome tg(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  const x87::RangedResult r = x87::tangent(a);
  if (!r.in_range) throw CalcFault::arithmetic(FaultKind::EInvalidOp);
  return write_real(f, r.value);
}

Outcome ctg(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  const x87::RangedResult r = x87::tangent(a);
  if (!r.in_range) throw CalcFault::arithmetic(FaultKind::EInvalidOp);
  // tan(±0) is ±0, so 0 ends here with a zero divide; a tiny denormal
  // operand gives a tangent whose reciprocal overflows.
  return write_real(f, x87::divide(1.0L, r.value));
}

Outcome sum(Fields& f) {
  // The upper bound is read first, so a bad upper bound is the one reported.
  const std::int32_t upper = read_int(f, Field::Edit2);
  const std::int32_t lower = read_int(f, Field::Edit1);
  return write_int(f, RangeSum(lower, upper));
}

Outcome log10(Fields& f) {
  FpuEnvironment env;
  const long double a = read_real(f, Field::Edit1);
  return write_real(f, x87::y_log2_x(x87::kLog10Of2, a));
}

Outcome pi(Fields& f) {
  FpuEnvironment env;
  return write_real(f, kPi);
}

Outcome clear(Fields& f) {
  f.set_text(Field::Edit1, FieldText());
  f.set_text(Field::Edit2, FieldText());
  f.set_text(Field::Edit3, FieldText());
  return Outcome::Completed;
}

namespace {

constexpr std::array<Operation, 20> kOperations{{
    {"+", add},     {"-", subtract},  {"*", multiply},
    {"/", divide},  {"Sqr", square},  {"Sqrt", square_root},
    {"Fact", fact}, {"Div", int_div}, {"Mod", int_mod},
    {"Ln", ln},     {"SqrX", power},  {"Exp", exp},
    {"Sin", sin},   {"Cos", cos},     {"Tg", tg},
    {"Ctg", ctg},   {"Sum", sum},     {"Log10", log10},
    {"Pi", pi},     {"Clear", clear},
}};

}  // namespace

std::span<const Operation> operations() noexcept {
  return kOperations;
}

const Operation* find_operation(std::string_view caption) noexcept {
  for (const Operation& op : kOperations) {
    if (op.caption == caption) return &op;
  }
  return nullptr;
}

}  // namespace quorvia::calculator
