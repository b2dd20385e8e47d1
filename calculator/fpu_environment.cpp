#include "calculator/fpu_environment.h"

namespace quorvia::calculator {
namespace {

// Out of line on purpose: at a call the ABI guarantees the x87 register stack
// is empty, so fninit cannot drop a value the compiler still holds there.
[[gnu::noinline]] void reinitialise(std::uint16_t control_word) noexcept {
  asm volatile("fninit\n\tfldcw %0" : : "m"(control_word));
}

}  // namespace

FpuEnvironment::FpuEnvironment() noexcept : saved_control_word_(current_control_word()) {
  reinitialise(kCalcControlWord);
}

FpuEnvironment::~FpuEnvironment() {
  reinitialise(saved_control_word_);
}

std::uint16_t current_control_word() noexcept {
  std::uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

std::uint16_t current_status_word() noexcept {
  std::uint16_t sw;
  asm volatile("fnstsw %0" : "=m"(sw));
  return sw;
}

namespace x87 {

void raise_for_status(std::uint16_t status) {
  // Leave no flag behind for whoever runs next on this thread; the
  // environment guard reinitialises the unit as the fault unwinds.
  asm volatile("fnclex");
  if (status & kStatusInvalid) throw CalcFault::arithmetic(FaultKind::EInvalidOp);
  if (status & kStatusZeroDivide) throw CalcFault::arithmetic(FaultKind::EZeroDivide);
  throw CalcFault::arithmetic(FaultKind::EOverflow);
}

}  // namespace x87
}  // namespace quorvia::calculator
