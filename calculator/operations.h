#pragma once

#include <cstdint>
#include <span>
#include <string_view>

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

// How a press ended when it did not throw.
enum class Outcome {
  Completed,  // the result (or, for Clear, the empty texts) was written
  Quiet,      // "/" with a near-zero operand: nothing written, nothing shown
};

// Each operation reads its fields in its own order, converts each right after
// reading it, and writes Edit3 as its last step; on a CalcFault nothing has
// been written.
Outcome Add(Fields& f);         // "+"
Outcome Subtract(Fields& f);    // "-"
Outcome Multiply(Fields& f);    // "*"
Outcome Divide(Fields& f);      // "/"
Outcome Square(Fields& f);      // "Sqr"
Outcome SquareRoot(Fields& f);  // "Sqrt"
Outcome Fact(Fields& f);        // "Fact"
Outcome IntDiv(Fields& f);      // "Div"
Outcome IntMod(Fields& f);      // "Mod"
Outcome Ln(Fields& f);          // "Ln"
Outcome Power(Fields& f);       // "SqrX"
Outcome Exp(Fields& f);         // "Exp"
Outcome Sin(Fields& f);         // "Sin"
Outcome Cos(Fields& f);         // "Cos"
Outcome Tg(Fields& f);          // "Tg"
Outcome Ctg(Fields& f);         // "Ctg"
Outcome Sum(Fields& f);         // "Sum"
Outcome Log10(Fields& f);       // "Log10"
Outcome Pi(Fields& f);          // "Pi"
Outcome Clear(Fields& f);       // "Clear"

struct Operation {
  std::string_view caption;
  Outcome (*run)(Fields&);
};

// The twenty operations in button order ("+" first, "Clear" last).
std::span<const Operation> Operations() noexcept;
// The operation with exactly this caption, or nullptr.
const Operation* FindOperation(std::string_view caption) noexcept;

// Pure helpers of the operations.
double Factorial(double x);  // EOverflow
std::int32_t RangeSum(std::int32_t lower, std::int32_t upper) noexcept;
bool NearZero(long double x) noexcept;  // |x| ≤ 1E-16

}  // namespace quorvia::calculator
