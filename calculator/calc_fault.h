#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quorvia::calculator {

// The classes of failure an operation can end with. The names are the ones
// users and scripts see, so they stay as spelled.
enum class FaultKind {
  EConvertError,  // a field's text is not a number of the required kind
  EInvalidOp,     // invalid floating-point operation
  EZeroDivide,    // floating-point division by zero
  EOverflow,      // floating-point overflow (extended, or rounding to double)
  EDivByZero,     // integer division by zero
  EIntOverflow,   // integer quotient that does not fit in 32 bits
};

// "EConvertError", "EInvalidOp", ...
std::string_view fault_kind_name(FaultKind kind) noexcept;

// The failure of one operation: its kind and the exact text the user reads.
// what() returns the same bytes as message(), so code that knows nothing of
// the calculator can still show it.
class CalcFault : public std::exception {
 public:
  CalcFault(FaultKind kind, std::string message);

  FaultKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The fixed fault of an arithmetic condition, e.g. EOverflow with
  // "Floating point overflow". Not for EConvertError.
  static CalcFault arithmetic(FaultKind kind);
  // "'<text>' is not a valid floating point value", text quoted byte for byte.
  static CalcFault not_a_float(std::string_view text);
  // "'<text>' is not a valid integer value".
  static CalcFault not_an_integer(std::string_view text);

 private:
  FaultKind kind_;
  std::string message_;
};

}  // namespace quorvia::calculator
