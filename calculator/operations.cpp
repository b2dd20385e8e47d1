#include "calculator/operations.h"

#include <array>
#include <limits>

#include "calculator/calc_fault.h"
#include "calculator/fpu_environment.h"

namespace quorvia::calculator {
namespace {

// The stored extended constants, by bit pattern so no decimal conversion can
// shift their last bit.
constexpr long double kPi = MakeExtended(0x4000, 0xC90FDAA22168C235);
constexpr long double kNearZeroBound = MakeExtended(0x3FC9, 0xE69594BEC44DE15B);  // ~1E-16

// Every operand of Factorial above this has at least 200 factors, whose
// product exceeds the double range whatever the smallest one is.
constexpr double kFactorialLimit = 199.0;

long double ReadReal(const Fields& f, Field field) {
  return ParseFloatText(f.text(field));
}
std::int32_t ReadInt(const Fields& f, Field field) {
  return ParseIntText(f.text(field));
}

Outcome WriteReal(Fields& f, long double value) {
  f.set_text(Field::Edit3, FormatFloatText(value));
  return Outcome::Completed;
}

Outcome WriteInt(Fields& f, std::int32_t value) {
  f.set_text(Field::Edit3, FormatIntText(value));
  return Outcome::Completed;
}

// e^a as 2^f × 2^n with t = a × log2 e, n = t to the nearest integer (ties to
// even) and f = t − n in [−0.5, 0.5], the range of f2xm1.
long double ExpOf(long double a) {
  const long double t = x87::Multiply(a, x87::kLog2OfE);
  const long double n = x87::RoundToInteger(t);
  const long double frac = x87::Subtract(t, n);
  const long double two_to_frac = x87::Add(x87::Exp2Minus1(frac), 1.0L);
  return x87::Scale(two_to_frac, n);
}

// Quotient and remainder share the checks: −2147483648 / −1 has no 32-bit
// quotient, so the remainder of that division fails too.
void CheckIntDivision(std::int32_t a, std::int32_t b) {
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
       factor = x87::chained::RoundToDouble(x87::chained::Subtract(factor, 1.0L))) {
    factors[count++] = factor;
  }
  // Smallest factor first; every product is rounded to double, and that
  // rounding is where the overflow shows.
  double product = 1.0;
  while (count > 0) {
    product = x87::chained::RoundToDouble(x87::chained::Multiply(product, factors[--count]));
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

Outcome Add(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  const long double b = ReadReal(f, Field::Edit2);
  return WriteReal(f, x87::Add(a, b));
}

Outcome Subtract(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  const long double b = ReadReal(f, Field::Edit2);
  return WriteReal(f, x87::Subtract(a, b));
}

Outcome Multiply(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  const long double b = ReadReal(f, Field::Edit2);
  return WriteReal(f, x87::Multiply(a, b));
}

Outcome Divide(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  // A near-zero dividend ends before the divisor is read, so a bad divisor
  // text goes unreported then.
  if (NearZero(a)) return Outcome::Quiet;
  const long double b = ReadReal(f, Field::Edit2);
  if (NearZero(b)) return Outcome::Quiet;
  return WriteReal(f, x87::Divide(a, b));
}

Outcome Square(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  return WriteReal(f, x87::Multiply(a, a));
}

Outcome SquareRoot(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  return WriteReal(f, x87::SquareRoot(a));
}

Outcome Fact(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  // Rounding to double can overflow on its own, for either sign.
  return WriteReal(f, Factorial(x87::RoundToDouble(a)));
}

Outcome IntDiv(Fields& f) {
  const std::int32_t a = ReadInt(f, Field::Edit1);
  const std::int32_t b = ReadInt(f, Field::Edit2);
  CheckIntDivision(a, b);
  return WriteInt(f, a / b);
}

Outcome IntMod(Fields& f) {
  const std::int32_t a = ReadInt(f, Field::Edit1);
  const std::int32_t b = ReadInt(f, Field::Edit2);
  CheckIntDivision(a, b);
  return WriteInt(f, a % b);
}

Outcome Ln(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  return WriteReal(f, x87::YLog2X(x87::kLn2, a));
}

Outcome Power(Fields& f) {
  FpuEnvironment env;
  // The exponent is read first, so a bad exponent is the one reported.
  const long double y = ReadReal(f, Field::Edit2);
  const long double x = ReadReal(f, Field::Edit1);
  const long double z = x87::Multiply(y, x87::YLog2X(x87::kLn2, x));
  return WriteReal(f, ExpOf(z));
}

Outcome Exp(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  return WriteReal(f, ExpOf(a));
}

Outcome Sin(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  const x87::RangedResult r = x87::Sine(a);
  return WriteReal(f, r.in_range ? r.value : 0.0L);
}

Outcome Cos(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  const x87::RangedResult r = x87::Cosine(a);
  return WriteReal(f, r.in_range ? r.value : 0.0L);
}

Outcome Tg(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  const x87::RangedResult r = x87::Tangent(a);
  if (!r.in_range) throw CalcFault::arithmetic(FaultKind::EInvalidOp);
  return WriteReal(f, r.value);
}

Outcome Ctg(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  const x87::RangedResult r = x87::Tangent(a);
  if (!r.in_range) throw CalcFault::arithmetic(FaultKind::EInvalidOp);
  // tan(±0) is ±0, so 0 ends here with a zero divide; a tiny denormal
  // operand gives a tangent whose reciprocal overflows.
  return WriteReal(f, x87::Divide(1.0L, r.value));
}

Outcome Sum(Fields& f) {
  // The upper bound is read first, so a bad upper bound is the one reported.
  const std::int32_t upper = ReadInt(f, Field::Edit2);
  const std::int32_t lower = ReadInt(f, Field::Edit1);
  return WriteInt(f, RangeSum(lower, upper));
}

Outcome Log10(Fields& f) {
  FpuEnvironment env;
  const long double a = ReadReal(f, Field::Edit1);
  return WriteReal(f, x87::YLog2X(x87::kLog10Of2, a));
}

Outcome Pi(Fields& f) {
  FpuEnvironment env;
  return WriteReal(f, kPi);
}

Outcome Clear(Fields& f) {
  f.set_text(Field::Edit1, FieldText());
  f.set_text(Field::Edit2, FieldText());
  f.set_text(Field::Edit3, FieldText());
  return Outcome::Completed;
}

namespace {

constexpr std::array<Operation, 20> kOperations{{
    {"+", Add},           {"-", Subtract}, {"*", Multiply},  {"/", Divide},   {"Sqr", Square},
    {"Sqrt", SquareRoot}, {"Fact", Fact},  {"Div", IntDiv},  {"Mod", IntMod}, {"Ln", Ln},
    {"SqrX", Power},      {"Exp", Exp},    {"Sin", Sin},     {"Cos", Cos},    {"Tg", Tg},
    {"Ctg", Ctg},         {"Sum", Sum},    {"Log10", Log10}, {"Pi", Pi},      {"Clear", Clear},
}};

}  // namespace

std::span<const Operation> Operations() noexcept {
  return kOperations;
}

const Operation* FindOperation(std::string_view caption) noexcept {
  for (const Operation& op : kOperations) {
    if (op.caption == caption) return &op;
  }
  return nullptr;
}

}  // namespace quorvia::calculator
