#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "calculator/number_text.h"

namespace quorvia::calculator {

enum class Field { Edit1, Edit2, Edit3 };

// The three texts an operation works on. The page binds its fields here;
// the command-line calculator uses plain strings.
class Fields {
 public:
  virtual ~Fields() = default;
  virtual const FieldText& text(Field field) const = 0;
  virtual void set_text(Field field, FieldText text) = 0;
};

// Three field texts held as plain strings: the command-line calculator's,
// and a stand-in for the page wherever one is needed.
class PlainFields : public Fields {
 public:
  PlainFields() = default;
  PlainFields(FieldText edit1, FieldText edit2, FieldText edit3)
      : texts_{std::move(edit1), std::move(edit2), std::move(edit3)} {}

  const FieldText& text(Field field) const override { return texts_[index(field)]; }
  void set_text(Field field, FieldText text) override { texts_[index(field)] = std::move(text); }
  const std::array<FieldText, 3>& texts() const noexcept { return texts_; }

 private:
  static std::size_t index(Field field) { return static_cast<std::size_t>(field); }
  std::array<FieldText, 3> texts_;
};

// How a press ended when it did not throw.
enum class Outcome {
  Completed,  // the result (or, for Clear, the empty texts) was written
  Quiet,      // "/" with a near-zero operand: nothing written, nothing shown
};

// Each operation reads its fields in its own order, converts each right after
// reading it (so the first bad text in that order is the one the
// EConvertError quotes), and writes Edit3 as its last step; on a CalcFault
// nothing has been written. Reals are read with ParseFloatText and written
// with FormatFloatText, integers with ParseIntText and FormatIntText. Most
// read Edit1 then Edit2; "SqrX" and "Sum" read Edit2 first, and "/" reads
// Edit2 only when Edit1 is not NearZero. Faults of the computation are those
// of fpu_environment.h's steps, plus EDivByZero and EIntOverflow for "Div"
// and "Mod" (-2147483648 by -1 fails for both).
Outcome add(Fields& f);          // "+"
Outcome subtract(Fields& f);     // "-"
Outcome multiply(Fields& f);     // "*"
Outcome divide(Fields& f);       // "/"; Quiet when Edit1 or Edit2 is NearZero
Outcome square(Fields& f);       // "Sqr"
Outcome square_root(Fields& f);  // "Sqrt"
Outcome fact(Fields& f);         // "Fact": Factorial of Edit1 rounded to double
Outcome int_div(Fields& f);      // "Div": truncated toward zero, -7 2 → -3
Outcome int_mod(Fields& f);      // "Mod": sign of Edit1, -7 2 → -1
Outcome ln(Fields& f);           // "Ln"
Outcome power(Fields& f);        // "SqrX": Edit1 to the power Edit2, e^(y × ln x)
Outcome exp(Fields& f);          // "Exp"
Outcome sin(Fields& f);          // "Sin"; 0 when |a| ≥ 2^63
Outcome cos(Fields& f);          // "Cos"; 0 when |a| ≥ 2^63
Outcome tg(Fields& f);           // "Tg"; EInvalidOp when |a| ≥ 2^63
Outcome ctg(Fields& f);          // "Ctg": 1 / tan; EZeroDivide for ±0
Outcome sum(Fields& f);          // "Sum": RangeSum(Edit1, Edit2)
Outcome log10(Fields& f);        // "Log10"
Outcome pi(Fields& f);           // "Pi": 3.14159265358979, reads nothing
Outcome clear(Fields& f);        // "Clear": empties Edit1, Edit2, Edit3 in turn

struct Operation {
  std::string_view caption;
  Outcome (*run)(Fields&);
};

// The twenty operations in button order ("+" first, "Clear" last).
std::span<const Operation> operations() noexcept;
// The operation with exactly this caption, or nullptr.
const Operation* find_operation(std::string_view caption) noexcept;

// Pure helpers of the operations.

// 1 for x ≤ 0 (and -0). Otherwise the product of x, x − 1, x − 2, ... down
// to the last factor in (0, 1], each factor and each partial product rounded
// to double, multiplied smallest factor first: 5 → 120, 2.5 → 1.875,
// 0.5 → 0.5. Throws CalcFault EOverflow as soon as a product leaves the
// double range (171 does, 170 → 7.25741561530799E306), and at once for any
// x above 199. Computes in its own x87 environment.
double Factorial(double x);
// The sum of lower..upper inclusive wrapped to 32 bits, 0 when upper < lower:
// (1, 100) → 5050, (1, 100000) → 705082704, (INT32_MIN, INT32_MAX) →
// INT32_MIN. Constant time.
std::int32_t RangeSum(std::int32_t lower, std::int32_t upper) noexcept;
// True when |x| is at most the extended value nearest to 1E-16, the bound
// itself included.
bool NearZero(long double x) noexcept;

}  // namespace quorvia::calculator
