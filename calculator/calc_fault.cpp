/*
 * Builds the calculator's faults: arithmetic ones carry a fixed text for each kind, and conversion
 * ones quote the field's text. not_a_float and not_an_integer differ only in the ending they pass
 * to conversion_fault. The kind names and the arithmetic texts come from two separate switches, so
 * a new FaultKind needs a case in both.
 */
#include "calculator/calc_fault.h"

#include <utility>

namespace quorvia::calculator {

std::string_view fault_kind_name(FaultKind kind) noexcept {
  switch (kind) {
    case FaultKind::EConvertError: return "EConvertError";
    case FaultKind::EInvalidOp: return "EInvalidOp";
    case FaultKind::EZeroDivide: return "EZeroDivide";
    case FaultKind::EOverflow: return "EOverflow";
    case FaultKind::EDivByZero: return "EDivByZero";
    case FaultKind::EIntOverflow: return "EIntOverflow";
  }
  // Reached only by a value outside the enumeration, since each named kind has returned above.
  return "EConvertError";
}

CalcFault::CalcFault(FaultKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {}

CalcFault CalcFault::arithmetic(FaultKind kind) {
  switch (kind) {
    case FaultKind::EInvalidOp: return {kind, "Invalid floating point operation"};
    case FaultKind::EZeroDivide: return {kind, "Floating point division by zero"};
    case FaultKind::EOverflow: return {kind, "Floating point overflow"};
    case FaultKind::EDivByZero: return {kind, "Division by zero"};
    case FaultKind::EIntOverflow: return {kind, "Integer overflow"};
    case FaultKind::EConvertError: break;
  }
  // With no field text to quote, EConvertError gets this general wording.
  return {FaultKind::EConvertError, "Conversion error"};
}

namespace {

// "'" + text + rest: the field's text stands quoted exactly as it was read.
CalcFault conversion_fault(std::string_view text, std::string_view rest) {
  std::string m;
  // The 1 is the opening quote; the closing one is the first character of rest.
  m.reserve(1 + text.size() + rest.size());
  m.append("'").append(text).append(rest);
  return {FaultKind::EConvertError, std::move(m)};
}

}  // namespace

CalcFault CalcFault::not_a_float(std::string_view text) {
  return conversion_fault(text, "' is not a valid floating point value");
}

CalcFault CalcFault::not_an_integer(std::string_view text) {
  return conversion_fault(text, "' is not a valid integer value");
}

}  // namespace quorvia::calculator
