#pragma once

// The x87 environment every operation computes in, and its arithmetic steps.
//
// The operations run with every floating-point condition masked, a 64-bit
// significand and rounding to nearest with ties to even. Instead of trapping,
// each step below clears the status flags just before its one x87 instruction
// and reads them right after it, in the same asm statement, so the compiler
// can neither fold a step, widen or narrow it, nor move it across the test.
// A step that raises
//   invalid operation  throws CalcFault EInvalidOp  "Invalid floating point operation"
//   zero divide        throws CalcFault EZeroDivide "Floating point division by zero"
//   overflow           throws CalcFault EOverflow   "Floating point overflow"
// and underflow, denormal operands and inexact results pass silently (a tiny
// result becomes a denormal or 0). No step ever returns an infinity or NaN.
//
// The x87 control word and flags belong to the thread, so operations on
// different threads never see each other's conditions.

#include <bit>
#include <cstdint>
#include <limits>

#include "calculator/calc_fault.h"

#if !defined(__x86_64__) && !defined(__i386__)
#error "The calculator computes on the x87 unit: build for x86 or x86-64."
#endif

namespace quorvia::calculator {

// All conditions masked (bits 0-5), 64-bit significand (bits 8-9 = 11),
// round to nearest (bits 10-11 = 00), infinity control set (no effect).
inline constexpr std::uint16_t kCalcControlWord = 0x137F;

// x87 status word bits the steps look at.
inline constexpr std::uint16_t kStatusInvalid = 0x0001;
inline constexpr std::uint16_t kStatusZeroDivide = 0x0004;
inline constexpr std::uint16_t kStatusOverflow = 0x0008;
inline constexpr std::uint16_t kStatusC2 = 0x0400;  // fsin/fcos/fptan: argument out of range

// The layout of an 80-bit extended value: sign and biased exponent in one
// 16-bit word, the 64-bit significand with its explicit integer bit.
struct ExtendedBits {
  std::uint16_t sign_exponent;
  std::uint64_t significand;
  friend bool operator==(const ExtendedBits&, const ExtendedBits&) = default;
};

static_assert(sizeof(long double) == 16 && std::numeric_limits<long double>::digits == 64,
              "long double must be the x87 80-bit format");

constexpr long double extended_from_bits(std::uint16_t sign_exponent, std::uint64_t significand) {
  struct Raw {
    std::uint64_t significand;
    std::uint16_t sign_exponent;
    std::uint16_t pad[3];
  };
  return std::bit_cast<long double>(Raw{significand, sign_exponent, {0, 0, 0}});
}

constexpr ExtendedBits bits_of(long double value) {
  struct Raw {
    std::uint64_t significand;
    std::uint16_t sign_exponent;
    std::uint16_t pad[3];
  };
  const Raw raw = std::bit_cast<Raw>(value);
  return {raw.sign_exponent, raw.significand};
}

// Establishes the calculator's environment for the lifetime of one operation:
// registers emptied, flags cleared, kCalcControlWord loaded. On every exit,
// normal or by a fault, the unit is reinitialised the same way and the
// caller's control word put back, so nothing a faulting step left behind
// reaches the next press on this thread.
class FpuEnvironment {
 public:
  FpuEnvironment() noexcept;
  ~FpuEnvironment();
  FpuEnvironment(const FpuEnvironment&) = delete;
  FpuEnvironment& operator=(const FpuEnvironment&) = delete;

 private:
  std::uint16_t saved_control_word_;
};

// The control word and status word now in force on this thread.
std::uint16_t current_control_word() noexcept;
std::uint16_t current_status_word() noexcept;

namespace x87 {

// The unit's own constants (fldln2, fldlg2, fldl2e) as rounded to nearest,
// held by bit pattern.
inline constexpr long double kLn2 = extended_from_bits(0x3FFE, 0xB17217F7D1CF79AC);
inline constexpr long double kLog10Of2 = extended_from_bits(0x3FFD, 0x9A209A84FBCFF799);
inline constexpr long double kLog2OfE = extended_from_bits(0x3FFF, 0xB8AA3B295C17F0BC);

// Throws the CalcFault for the first faulting condition in `status`
// (invalid, then zero divide, then overflow). Out of line: it is the cold
// path, and being a real call it runs with the register stack empty.
[[noreturn]] void raise_for_status(std::uint16_t status);

inline void check(std::uint16_t status) {
  if (status & (kStatusInvalid | kStatusZeroDivide | kStatusOverflow)) [[unlikely]] {
    raise_for_status(status);
  }
}

// Each step is one x87 instruction rounded to the extended format.

inline long double add(long double a, long double b) {
  long double r;
  std::uint16_t sw;
  asm volatile("fnclex\n\tfadd %%st(1), %%st\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a), "u"(b));
  check(sw);
  return r;
}

inline long double subtract(long double a, long double b) {
  long double r;
  std::uint16_t sw;
  // st = st - st(1); the destination is st(0), so the AT&T operand swap of
  // the st(i)-destination forms does not apply.
  asm volatile("fnclex\n\tfsub %%st(1), %%st\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a), "u"(b));
  check(sw);
  return r;
}

inline long double multiply(long double a, long double b) {
  long double r;
  std::uint16_t sw;
  asm volatile("fnclex\n\tfmul %%st(1), %%st\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a), "u"(b));
  check(sw);
  return r;
}

inline long double divide(long double a, long double b) {
  long double r;
  std::uint16_t sw;
  asm volatile("fnclex\n\tfdiv %%st(1), %%st\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a), "u"(b));
  check(sw);
  return r;
}

inline long double square_root(long double a) {
  long double r;
  std::uint16_t sw;
  asm volatile("fnclex\n\tfsqrt\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a));
  check(sw);
  return r;
}

// y × log2 x in one step (fyl2x): invalid for x < 0, zero divide for x = ±0.
inline long double y_log2_x(long double y, long double x) {
  long double r;
  std::uint16_t sw;
  asm volatile("fnclex\n\tfyl2x\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(x), "u"(y) : "st(1)");
  check(sw);
  return r;
}

// The nearest integer, ties to even (frndint under round-to-nearest).
inline long double round_to_integer(long double a) {
  long double r;
  std::uint16_t sw;
  asm volatile("fnclex\n\tfrndint\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a));
  check(sw);
  return r;
}

// 2^a − 1 for −1 ≤ a ≤ 1 (f2xm1).
inline long double exp2_minus1(long double a) {
  long double r;
  std::uint16_t sw;
  asm volatile("fnclex\n\tf2xm1\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a));
  check(sw);
  return r;
}

// a × 2^trunc(n) (fscale): overflow when the result leaves the range, a
// denormal or 0 when it falls below it.
inline long double scale(long double a, long double n) {
  long double r;
  std::uint16_t sw;
  asm volatile("fnclex\n\tfscale\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a), "u"(n));
  check(sw);
  return r;
}

// sine, cosine and tangent of a in radians. `in_range` is false (and the
// value meaningless) when |a| ≥ 2^63, which the unit cannot reduce.
struct RangedResult {
  long double value;
  bool in_range;
};

inline RangedResult sine(long double a) {
  long double r;
  std::uint16_t sw;
  asm volatile("fnclex\n\tfsin\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a));
  check(sw);
  return {r, (sw & kStatusC2) == 0};
}

inline RangedResult cosine(long double a) {
  long double r;
  std::uint16_t sw;
  asm volatile("fnclex\n\tfcos\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a));
  check(sw);
  return {r, (sw & kStatusC2) == 0};
}

inline RangedResult tangent(long double a) {
  long double one;
  long double r;
  std::uint16_t sw;
  // fptan pushes 1 above the tangent, except out of range, where it leaves
  // the operand alone and pushes nothing; push the 1 ourselves then so the
  // stack has the same shape on both paths.
  asm volatile(
      "fnclex\n\t"
      "fptan\n\t"
      "fnstsw %%ax\n\t"
      "testw %[c2], %%ax\n\t"
      "jz 1f\n\t"
      "fld1\n"
      "1:"
      : "=t"(one), "=u"(r), "=a"(sw)
      : "0"(a), [c2] "i"(kStatusC2)
      : "cc");
  (void)one;
  check(sw);
  return {r, (sw & kStatusC2) == 0};
}

// The value rounded to double (a store to a 64-bit memory operand), the one
// step that can overflow the double range; underflow becomes a denormal or 0.
inline double round_to_double(long double a) {
  double r;
  std::uint16_t sw;
  asm volatile("fnclex\n\tfstpl %0\n\tfnstsw %%ax" : "=m"(r), "=a"(sw) : "t"(a) : "st");
  check(sw);
  return r;
}

// The same steps for a run of steps with no other code in between, like the
// factorial's loop: they skip the clear (fnclex is slow, tens of cycles),
// relying on the guard or the previous checked step having left invalid,
// zero divide and overflow clear, as any of them set would have thrown.
namespace chained {

inline long double subtract(long double a, long double b) {
  long double r;
  std::uint16_t sw;
  asm volatile("fsub %%st(1), %%st\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a), "u"(b));
  check(sw);
  return r;
}

inline long double multiply(long double a, long double b) {
  long double r;
  std::uint16_t sw;
  asm volatile("fmul %%st(1), %%st\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(a), "u"(b));
  check(sw);
  return r;
}

inline double round_to_double(long double a) {
  double r;
  std::uint16_t sw;
  asm volatile("fstpl %0\n\tfnstsw %%ax" : "=m"(r), "=a"(sw) : "t"(a) : "st");
  check(sw);
  return r;
}

}  // namespace chained
}  // namespace x87
}  // namespace quorvia::calculator
