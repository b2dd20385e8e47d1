/*
 * Tests the x87 layer: the FpuEnvironment guard, the arithmetic steps that run under it and the
 * CalcFault each bad condition raises. A step usually goes through run_step, which opens a guard,
 * calls the step and records either its bits or its fault for the expect helpers to judge. Results
 * are compared as bit patterns, so the sign of zero and the last significand bit count. Later
 * tests check that control word, status flags and register stack are left as they were found, even
 * after a fault, and that threads do not see each other's conditions.
 */
#include "calculator/fpu_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace quorvia::calculator {
namespace {

using x87::RangedResult;

constexpr long double kMax = std::numeric_limits<long double>::max();
constexpr long double kMinNormal = std::numeric_limits<long double>::min();
// 0x403E is the exponent bias 0x3FFF plus 63. 2^63 is the magnitude from which the x87
// trigonometric instructions no longer reduce their argument.
constexpr long double kTwoTo63 = extended_from_bits(0x403E, 0x8000000000000000);

std::string hex_of(long double v) {
  const ExtendedBits b = bits_of(v);
  char buf[32];
  // Sign and exponent, a colon, then the significand: 1.0 prints as 3FFF:8000000000000000.
  std::snprintf(buf, sizeof buf, "%04X:%016llX", b.sign_exponent,
                static_cast<unsigned long long>(b.significand));
  return buf;
}

// The x87 tag word: 0xFFFF when every register is empty.
std::uint16_t tag_word() {
  // The protected-mode environment image is 28 bytes, seven 32-bit words, with the tag word in the
  // low half of the third.
  std::uint32_t env[7];
  // fnstenv masks all exceptions once it has saved the image, so fldenv must load it back or the
  // caller's control word would be changed.
  asm volatile("fnstenv %0\n\tfldenv %0" : "+m"(env));
  return static_cast<std::uint16_t>(env[2]);
}

// What a step gave: its value's bits, or the kind of fault it threw.
struct StepResult {
  // run_step fills exactly one of bits and fault; message has text only with a fault.
  std::optional<ExtendedBits> bits;
  std::optional<FaultKind> fault;
  std::string message;
};

StepResult run_step(const std::function<long double()>& step) {
  FpuEnvironment env;
  try {
    // The bits are taken while the guard is still alive, so the value is not handled under the
    // caller's control word first.
    return {bits_of(step()), std::nullopt, {}};
  } catch (const CalcFault& f) {
    return {std::nullopt, f.kind(), f.message()};
  }
}

void expect_bits(const StepResult& r, long double expected) {
  // ASSERT leaves only this helper, not the calling test, but that is enough to keep an empty
  // optional from being dereferenced.
  ASSERT_TRUE(r.bits.has_value()) << "fault: " << r.message;
  EXPECT_EQ(*r.bits, bits_of(expected)) << hex_of(expected);
}

void expect_step_fault(const StepResult& r, FaultKind kind, const char* message) {
  // Empty bits mean that run_step stored a fault, so the dereference below has a value to read.
  ASSERT_FALSE(r.bits.has_value()) << "no fault";
  EXPECT_EQ(*r.fault, kind);
  EXPECT_EQ(r.message, message);
}

TEST(ExtendedBits, RoundTripsAndMatchesTheLayout) {
  EXPECT_EQ(bits_of(1.0L), (ExtendedBits{0x3FFF, 0x8000000000000000}));
  // 0xC000 is the sign bit 0x8000 plus the biased exponent 0x4000, for 2^1. The leading 1 of the
  // significand is stored, unlike in a double.
  EXPECT_EQ(bits_of(-2.0L), (ExtendedBits{0xC000, 0x8000000000000000}));
  EXPECT_EQ(bits_of(kMax), (ExtendedBits{0x7FFE, 0xFFFFFFFFFFFFFFFF}));
  EXPECT_EQ(extended_from_bits(0x3FFE, 0xC000000000000000), 0.75L);
  EXPECT_EQ(kTwoTo63, 9223372036854775808.0L);
}

// The stored constants are the unit's own, rounded to nearest.
TEST(ExtendedBits, StoredConstantsEqualTheUnitsConstants) {
  // The x87 constant loads follow the rounding field of the control word, so the guard has to be
  // in place before them.
  FpuEnvironment env;
  long double ln2, lg2, l2e, pi;
  asm volatile("fldln2" : "=t"(ln2));
  asm volatile("fldlg2" : "=t"(lg2));
  asm volatile("fldl2e" : "=t"(l2e));
  asm volatile("fldpi" : "=t"(pi));
  EXPECT_EQ(bits_of(x87::kLn2), bits_of(ln2));
  EXPECT_EQ(bits_of(x87::kLog10Of2), bits_of(lg2));
  EXPECT_EQ(bits_of(x87::kLog2OfE), bits_of(l2e));
  EXPECT_EQ(bits_of(pi), (ExtendedBits{0x4000, 0xC90FDAA22168C235}));
}

TEST(Steps, RoundToExtendedWithFullPrecision) {
  // One third is the bit pattern 1010... without end. Cut at 64 bits it ends in AA, and the rest
  // is more than half a unit, so it rounds up to AB.
  expect_bits(run_step([] { return x87::divide(1.0L, 3.0L); }),
              extended_from_bits(0x3FFD, 0xAAAAAAAAAAAAAAAB));
  expect_bits(run_step([] { return x87::divide(2.0L, 3.0L); }),
              extended_from_bits(0x3FFE, 0xAAAAAAAAAAAAAAAB));
  // 1 + 2^-63 needs the 64-bit significand; 1 + 2^-64 is a tie, to even.
  expect_bits(run_step([] { return x87::add(1.0L, 0x1p-63L); }),
              extended_from_bits(0x3FFF, 0x8000000000000001));
  expect_bits(run_step([] { return x87::add(1.0L, 0x1p-64L); }), 1.0L);
  // Subtracting and dividing both ways round pins the operand order, which the reversed x87 forms
  // make easy to swap: 1 - 3 is -2, 3 - 1 is 2.
  expect_bits(run_step([] { return x87::subtract(1.0L, 3.0L); }), -2.0L);
  expect_bits(run_step([] { return x87::subtract(3.0L, 1.0L); }), 2.0L);
  expect_bits(run_step([] { return x87::divide(3.0L, 1.5L); }), 2.0L);
  expect_bits(run_step([] { return x87::multiply(3.0L, -0.5L); }), -1.5L);
  expect_bits(run_step([] { return x87::square_root(2.0L); }),
              extended_from_bits(0x3FFF, 0xB504F333F9DE6484));
  // The root of negative zero is negative zero, not an invalid operation; only a bit comparison
  // can tell it from 0.
  expect_bits(run_step([] { return x87::square_root(-0.0L); }), -0.0L);
  // Ties go to the even integer: 2.5 gives 2, while 3.5 gives 4.
  expect_bits(run_step([] { return x87::round_to_integer(2.5L); }), 2.0L);
  expect_bits(run_step([] { return x87::round_to_integer(3.5L); }), 4.0L);
  expect_bits(run_step([] { return x87::round_to_integer(-2.5L); }), -2.0L);
  // The result is 2^x - 1, so 1 gives 1 and -1 gives -0.5. These are also the ends of the range
  // f2xm1 is defined for.
  expect_bits(run_step([] { return x87::exp2_minus1(1.0L); }), 1.0L);
  expect_bits(run_step([] { return x87::exp2_minus1(-1.0L); }), -0.5L);
  expect_bits(run_step([] { return x87::exp2_minus1(0.0L); }), 0.0L);
  // The second argument is a power of two: 1.5 × 2^10 = 1536.
  expect_bits(run_step([] { return x87::scale(1.5L, 10.0L); }), 1536.0L);
  // The first argument multiplies the logarithm of the second: 3 × log2(8) = 9.
  expect_bits(run_step([] { return x87::y_log2_x(3.0L, 8.0L); }), 9.0L);
  expect_bits(run_step([] { return x87::y_log2_x(x87::kLn2, 1.0L); }), 0.0L);
}

// The guard sets the 64-bit significand whatever the caller had.
TEST(Steps, GuardOverridesTheCallersPrecision) {
  std::uint16_t saved;
  asm volatile("fnstcw %0" : "=m"(saved));
  // This word selects a 53-bit significand, under which 1 + 2^-63 would round to 1 and the check
  // below would fail.
  const std::uint16_t double_precision = 0x027F;
  asm volatile("fldcw %0" : : "m"(double_precision));
  expect_bits(run_step([] { return x87::add(1.0L, 0x1p-63L); }),
              extended_from_bits(0x3FFF, 0x8000000000000001));
  // The guard must give back the word it found, not a default one.
  EXPECT_EQ(current_control_word(), double_precision);
  // Without this, later long double arithmetic on this thread would keep rounding to 53 bits.
  asm volatile("fldcw %0" : : "m"(saved));
}

TEST(Steps, FaultsByCondition) {
  constexpr const char* kInvalid = "Invalid floating point operation";
  constexpr const char* kZero = "Floating point division by zero";
  constexpr const char* kOver = "Floating point overflow";
  expect_step_fault(run_step([] { return x87::add(kMax, kMax); }), FaultKind::EOverflow, kOver);
  expect_step_fault(run_step([] { return x87::subtract(-kMax, kMax); }), FaultKind::EOverflow,
                    kOver);
  expect_step_fault(run_step([] { return x87::multiply(1e3000L, 1e3000L); }), FaultKind::EOverflow,
                    kOver);
  expect_step_fault(run_step([] { return x87::divide(kMax, 0.5L); }), FaultKind::EOverflow, kOver);
  expect_step_fault(run_step([] { return x87::divide(1.0L, 0.0L); }), FaultKind::EZeroDivide,
                    kZero);
  expect_step_fault(run_step([] { return x87::divide(-1.0L, -0.0L); }), FaultKind::EZeroDivide,
                    kZero);
  // Zero over zero is an invalid operation; only a non-zero finite dividend gives the zero-divide
  // fault.
  expect_step_fault(run_step([] { return x87::divide(0.0L, 0.0L); }), FaultKind::EInvalidOp,
                    kInvalid);
  expect_step_fault(run_step([] { return x87::square_root(-4.0L); }), FaultKind::EInvalidOp,
                    kInvalid);
  // log2(0) is a pole and counts as division by zero, for either sign of zero, while a negative
  // argument is invalid.
  expect_step_fault(run_step([] { return x87::y_log2_x(x87::kLn2, 0.0L); }), FaultKind::EZeroDivide,
                    kZero);
  expect_step_fault(run_step([] { return x87::y_log2_x(x87::kLn2, -0.0L); }),
                    FaultKind::EZeroDivide, kZero);
  expect_step_fault(run_step([] { return x87::y_log2_x(x87::kLn2, -1.0L); }), FaultKind::EInvalidOp,
                    kInvalid);
  expect_step_fault(run_step([] { return x87::scale(1.0L, 20000.0L); }), FaultKind::EOverflow,
                    kOver);
  expect_step_fault(run_step([] { return x87::scale(1.0L, 1e4000L); }), FaultKind::EOverflow,
                    kOver);
  // 1e309 fits the extended format but exceeds the largest double, about 1.8e308, so the fault
  // comes from the narrowing.
  expect_step_fault(run_step([] { return static_cast<long double>(x87::round_to_double(1e309L)); }),
                    FaultKind::EOverflow, kOver);
  expect_step_fault(
      run_step([] { return static_cast<long double>(x87::round_to_double(-1e309L)); }),
      FaultKind::EOverflow, kOver);
  expect_step_fault(run_step([] { return x87::chained::multiply(kMax, 2.0L); }),
                    FaultKind::EOverflow, kOver);
  expect_step_fault(run_step([] { return x87::chained::subtract(-kMax, kMax); }),
                    FaultKind::EOverflow, kOver);
  expect_step_fault(
      run_step([] { return static_cast<long double>(x87::chained::round_to_double(1e309L)); }),
      FaultKind::EOverflow, kOver);
  // A chained step after a checked one that set only silent flags.
  expect_bits(run_step([] { return x87::chained::multiply(x87::divide(1.0L, 3.0L), 3.0L); }), 1.0L);
}

TEST(Steps, UnderflowDenormalAndInexactPassSilently) {
  // The product 1e-6000 lies below the smallest extended denormal and becomes zero, with the sign
  // of the product kept in the next case.
  expect_bits(run_step([] { return x87::multiply(1e-3000L, 1e-3000L); }), 0.0L);
  expect_bits(run_step([] { return x87::multiply(-1e-3000L, 1e-3000L); }), -0.0L);
  // Below the normal range the exponent field stays 0 and the significand shifts instead: a
  // quarter of 0x8000... is 0x2000...
  expect_bits(run_step([] { return x87::divide(kMinNormal, 4.0L); }),
              extended_from_bits(0x0000, 0x2000000000000000));
  expect_bits(run_step([] { return x87::add(kMinNormal / 4, kMinNormal / 4); }),
              extended_from_bits(0x0000, 0x4000000000000000));
  expect_bits(run_step([] { return x87::scale(1.0L, -20000.0L); }), 0.0L);
  expect_bits(run_step([] { return x87::scale(1.0L, -1e4000L); }), 0.0L);
  expect_bits(run_step([] { return static_cast<long double>(x87::round_to_double(1e-400L)); }),
              0.0L);
  // 2^-1074 is the smallest double denormal, so it has to come through unchanged.
  expect_bits(run_step([] { return static_cast<long double>(x87::round_to_double(0x1p-1074L)); }),
              0x1p-1074L);
  // The largest double survives; rounding just below the overflow threshold
  // goes down to it.
  expect_bits(run_step([] {
                return static_cast<long double>(x87::round_to_double(0x1.fffffffffffffp1023L));
              }),
              0x1.fffffffffffffp1023L);
}

TEST(Steps, TrigonometryReportsArgumentsItCannotReduce) {
  struct Case {
    long double a;
    bool in_range;
  };
  // The cases straddle the limit: 2^63 - 1 fits the 64-bit significand exactly and is accepted,
  // 2^63 itself is not.
  constexpr Case kCases[] = {
      {0.0L, true},      {1.0L, true},       {-1e18L, true}, {kTwoTo63 - 1, true},
      {kTwoTo63, false}, {-kTwoTo63, false}, {1e19L, false}, {kMax, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(hex_of(c.a));
    FpuEnvironment env;
    const RangedResult s = x87::sine(c.a);
    const RangedResult co = x87::cosine(c.a);
    const RangedResult t = x87::tangent(c.a);
    EXPECT_EQ(s.in_range, c.in_range);
    EXPECT_EQ(co.in_range, c.in_range);
    EXPECT_EQ(t.in_range, c.in_range);
    // fptan pushes an extra 1.0 when it succeeds but nothing when the argument is out of range, so
    // popping a fixed number of registers would unbalance one of the two paths.
    EXPECT_EQ(tag_word(), 0xFFFF) << "register stack unbalanced";
  }
  FpuEnvironment env;
  EXPECT_EQ(bits_of(x87::sine(0.0L).value), bits_of(0.0L));
  EXPECT_EQ(bits_of(x87::sine(-0.0L).value), bits_of(-0.0L));
  EXPECT_EQ(bits_of(x87::cosine(0.0L).value), bits_of(1.0L));
  EXPECT_EQ(bits_of(x87::tangent(0.0L).value), bits_of(0.0L));
  // This one is compared as a double within a tolerance, not bit for bit as the zero arguments
  // are.
  EXPECT_NEAR(static_cast<double>(x87::tangent(1.0L).value), 1.5574077246549023, 1e-15);
}

// After every fault kind the unit is as clean as before: the caller's control
// word, no flags, no registers in use; the next step computes exactly.
TEST(FpuEnvironment, CleanAfterEveryFaultKind) {
  const std::function<long double()> kFaulting[] = {
      [] { return x87::add(kMax, kMax); },
      [] { return x87::divide(1.0L, 0.0L); },
      [] { return x87::square_root(-1.0L); },
      [] { return x87::y_log2_x(1.0L, 0.0L); },
      [] { return static_cast<long double>(x87::round_to_double(kMax)); },
  };
  const std::uint16_t before = current_control_word();
  for (const auto& step : kFaulting) {
    EXPECT_FALSE(run_step(step).bits.has_value());
    EXPECT_EQ(current_control_word(), before);
    // The mask leaves out only the busy bit and condition code C3, so the exception flags, the
    // stack-fault flag and the stack top must all be 0.
    EXPECT_EQ(current_status_word() & 0x3FFF, 0) << std::hex << current_status_word();
    EXPECT_EQ(tag_word(), 0xFFFF);
    expect_bits(run_step([] { return x87::divide(1.0L, 3.0L); }),
                extended_from_bits(0x3FFD, 0xAAAAAAAAAAAAAAAB));
  }
}

TEST(FpuEnvironment, LoadsTheCalculatorControlWordForItsLifetime) {
  const std::uint16_t before = current_control_word();
  {
    FpuEnvironment env;
    EXPECT_EQ(current_control_word(), kCalcControlWord);
    {
      FpuEnvironment nested;
      EXPECT_EQ(current_control_word(), kCalcControlWord);
    }
    // The inner guard must restore the outer guard's word, not the one the thread had before both.
    EXPECT_EQ(current_control_word(), kCalcControlWord);
  }
  EXPECT_EQ(current_control_word(), before);
}

// One thread faults over and over while another computes; each sees only its
// own conditions.
TEST(FpuEnvironment, ThreadsDoNotDisturbEachOther) {
  constexpr int kRounds = 100000;
  // Both threads spin until this reaches 2, so that their loops overlap instead of running one
  // after the other.
  std::atomic<int> ready{0};
  // Plain ints are enough: each counter is written by one thread only and read after the joins.
  int faults_seen = 0;
  int wrong_results = 0;
  int stray_faults = 0;

  std::thread faulting([&] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    for (int i = 0; i < kRounds; ++i) {
      FpuEnvironment env;
      try {
        // Rotates through overflow, zero divide and invalid operation. A round that fails to throw
        // leaves faults_seen short of kRounds.
        switch (i % 3) {
          case 0: x87::add(kMax, kMax); break;
          case 1: x87::divide(1.0L, 0.0L); break;
          default: x87::square_root(-1.0L); break;
        }
      } catch (const CalcFault&) {
        ++faults_seen;
      }
    }
  });
  std::thread exact([&] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    const ExtendedBits third = {0x3FFD, 0xAAAAAAAAAAAAAAAB};
    const ExtendedBits root2 = {0x3FFF, 0xB504F333F9DE6484};
    for (int i = 0; i < kRounds; ++i) {
      FpuEnvironment env;
      try {
        if (bits_of(x87::divide(1.0L, 3.0L)) != third) ++wrong_results;
        if (bits_of(x87::square_root(2.0L)) != root2) ++wrong_results;
        if (bits_of(x87::add(1.0L, 0x1p-63L)) !=
            bits_of(extended_from_bits(0x3FFF, 0x8000000000000001))) {
          ++wrong_results;
        }
      } catch (const CalcFault&) {
        // No step in this loop can fault by itself, so a count here means that a condition leaked
        // in.
        ++stray_faults;
      }
    }
  });
  faulting.join();
  exact.join();
  EXPECT_EQ(faults_seen, kRounds);
  EXPECT_EQ(wrong_results, 0);
  EXPECT_EQ(stray_faults, 0);
}

}  // namespace
}  // namespace quorvia::calculator
