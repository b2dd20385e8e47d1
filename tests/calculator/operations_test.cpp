/*
 * Presses calculator operations by caption on three text fields and checks what each press leaves
 * behind: a result, a quiet end or a fault. press turns an outcome into a short string, and
 * run_table compares such strings with tables of cases grouped by kind of operation. Further tests
 * cover messages, the order in which fields are read, recovery after a fault, presses from two
 * threads and the order of the operation table. The last ones call Factorial, RangeSum and
 * NearZero directly, where exact bits or limits matter more than text.
 */
#include "calculator/operations.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "calculator/calc_fault.h"
#include "calculator/fpu_environment.h"
#include "calculator/number_text.h"
#include "tests/calculator/expect_fault.h"

namespace quorvia::calculator {
namespace {

// What a press left behind, as one comparable string:
//   "=TEXT"  completed, TEXT written to Edit3 and nothing else changed
//   "~"      quiet, nothing written
//   "!KIND"  an arithmetic fault of that kind, nothing written
//   "?MSG"   a conversion fault with exactly that message, nothing written
// Any other change of the fields shows as "fields changed".
std::string press(std::string_view caption, std::string_view e1, std::string_view e2) {
  const Operation* op = find_operation(caption);
  if (op == nullptr) return "no such operation";
  // A marker that no operation produces, so any write to Edit3 becomes visible, even of an empty
  // text.
  constexpr std::string_view kOld = "old result";
  PlainFields f{FieldText(e1), FieldText(e2), FieldText(kOld)};
  std::string outcome;
  bool wrote_result = false;
  try {
    // run either returns an outcome or throws a CalcFault, so exactly one of the three kinds of
    // report is built.
    if (op->run(f) == Outcome::Quiet) {
      outcome = "~";
    } else {
      outcome = "=" + f.text(Field::Edit3);
      wrote_result = true;
    }
  } catch (const CalcFault& fault) {
    // A conversion fault is reported by message, because that quotes the offending text and so
    // tells which field was read. For the other faults the kind is enough.
    outcome = fault.kind() == FaultKind::EConvertError
                  ? "?" + fault.message()
                  : "!" + std::string(fault_kind_name(fault.kind()));
  }
  // Edit3 may differ from the marker only after a completed press, while the two inputs must
  // survive in each case.
  const bool untouched = f.text(Field::Edit1) == e1 && f.text(Field::Edit2) == e2 &&
                         (wrote_result || f.text(Field::Edit3) == kOld);
  return untouched ? outcome : "fields changed";
}

// One press and its expected report in the notation of press. "=*" additionally stands for a
// completed press with any result.
struct Case {
  std::string_view caption;
  std::string_view e1;
  std::string_view e2;
  std::string_view expected;
};

void run_table(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.caption) + " [" + std::string(c.e1) + "] [" + std::string(c.e2) +
                 "]");
    const std::string got = press(c.caption, c.e1, c.e2);
    // Used where only completion matters and the digits are not pinned down, for example close to
    // a range limit.
    if (c.expected == "=*") {
      EXPECT_EQ(got.substr(0, 1), "=") << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(Operations, ArithmeticAndDivision) {
  // Overflow is a fault, but underflow ends normally with 0: 1E-4000 squared is far below the
  // smallest extended value. "Sqr" completes with "junk" in the second field, which shows that it
  // never reads it.
  constexpr Case kCases[] = {
      {"+", "2", "3", "=5"},
      {"+", "0.1", "0.2", "=0.3"},
      {"-", "2", "3", "=-1"},
      {"*", "2.5", "-4", "=-10"},
      {"+", "1E4932", "1E4932", "!EOverflow"},
      {"-", "-1E4932", "1E4932", "!EOverflow"},
      {"*", "1E3000", "1E3000", "!EOverflow"},
      {"*", "1E-4000", "1E-4000", "=0"},
      {"Sqr", "-1.5", "junk", "=2.25"},
      {"Sqr", "1E2467", "", "!EOverflow"},
      {"Sqr", "1E-3000", "", "=0"},
      {"/", "1", "3", "=0.333333333333333"},
      {"/", "2", "3", "=0.666666666666667"},
      {"/", "-1", "3", "=-0.333333333333333"},
      {"/", "1", "1E-15", "=1E15"},
      {"/", "1E4932", "0.1", "!EOverflow"},
      {"/", "1E-10", "1E4932", "=0"},
      // Near zero, at the bound included, ends quietly; a dividend that is
      // near zero means the divisor is never read.
      {"/", "1", "1E-16", "~"},
      {"/", "1", "-1E-16", "~"},
      {"/", "0", "5", "~"},
      {"/", "-0", "5", "~"},
      {"/", "0", "abc", "~"},
      {"/", "1E-16", "abc", "~"},
      {"/", "1", "0", "~"},
      {"/", "1.0000000000000001E-16", "1", "=1E-16"},
      {"/", "1", "1.0000000000000001E-16", "=1E16"},
  };
  run_table(kCases);
}

TEST(Operations, SquareRootAndLogarithms) {
  // Zero of either sign is a division by zero for the logarithms, and a negative operand is
  // invalid. The subnormal 1E-4940 must not be taken for zero: its logarithm is finite, about
  // -11375, and its negative is still invalid for "Sqrt".
  constexpr Case kCases[] = {
      {"Sqrt", "2", "", "=1.4142135623731"},
      {"Sqrt", "16", "", "=4"},
      {"Sqrt", "-4", "", "!EInvalidOp"},
      {"Sqrt", "-0", "", "=0"},
      {"Sqrt", "-1E-4940", "", "!EInvalidOp"},
      {"Ln", "1", "", "=0"},
      {"Ln", "10", "", "=2.30258509299405"},
      {"Ln", "2.718281828459045", "", "=1"},
      {"Ln", "0", "", "!EZeroDivide"},
      {"Ln", "-0", "", "!EZeroDivide"},
      {"Ln", "-1", "", "!EInvalidOp"},
      {"Ln", "1E-4940", "", "=*"},
      {"Log10", "1000", "", "=3"},
      {"Log10", "1E100", "", "=100"},
      {"Log10", "0.01", "", "=-2"},
      {"Log10", "1", "", "=0"},
      {"Log10", "0", "", "!EZeroDivide"},
      {"Log10", "-10", "", "!EInvalidOp"},
  };
  run_table(kCases);
}

TEST(Operations, ExponentialAndPower) {
  // The largest extended value is about e^11356.5, so 11356 completes and 11357 overflows. For
  // "SqrX" a zero or negative first operand faults whatever the second is, even 0, with the same
  // kinds as "Ln". With 1E4932 as second operand the product with log2 10 is itself out of range,
  // so the negative sign overflows too instead of giving 0.
  constexpr Case kCases[] = {
      {"Exp", "1", "", "=2.71828182845905"},
      {"Exp", "-1", "", "=0.367879441171442"},
      {"Exp", "0", "", "=1"},
      {"Exp", "-0", "", "=1"},
      {"Exp", "11356", "", "=*"},
      {"Exp", "11357", "", "!EOverflow"},
      {"Exp", "20000", "", "!EOverflow"},
      {"Exp", "-20000", "", "=0"},
      {"Exp", "-11400", "", "=0"},  // a denormal result
      {"Exp", "1E4000", "", "!EOverflow"},
      {"Exp", "-1E4931", "", "=0"},
      // t = a × log2 e leaves the range itself, whatever the sign.
      {"Exp", "1E4932", "", "!EOverflow"},
      {"Exp", "-1E4932", "", "!EOverflow"},
      {"SqrX", "2", "10", "=1024"},
      {"SqrX", "9", "0.5", "=3"},
      {"SqrX", "2", "0.5", "=1.4142135623731"},
      {"SqrX", "2", "-1", "=0.5"},
      {"SqrX", "1", "12345", "=1"},
      {"SqrX", "7", "0", "=1"},
      {"SqrX", "0", "5", "!EZeroDivide"},
      {"SqrX", "-0", "5", "!EZeroDivide"},
      {"SqrX", "0", "0", "!EZeroDivide"},
      {"SqrX", "-8", "3", "!EInvalidOp"},
      {"SqrX", "-8", "0", "!EInvalidOp"},
      {"SqrX", "10", "5000", "!EOverflow"},
      {"SqrX", "10", "-5000", "=0"},
      {"SqrX", "10", "1E4932", "!EOverflow"},
      {"SqrX", "10", "-1E4932", "!EOverflow"},
  };
  run_table(kCases);
}

TEST(Operations, Trigonometry) {
  // Beyond the reducible range "Sin" and "Cos" end with 0, whereas "Tg" and "Ctg" fault as
  // invalid, so the limit must be handled separately for the two pairs. 1.5707963267949 is close
  // to half of pi but not equal to it, so the tangent is huge and finite.
  constexpr Case kCases[] = {
      {"Sin", "0", "", "=0"},
      {"Sin", "1", "", "=0.841470984807897"},
      {"Sin", "1.5707963267949", "", "=1"},
      {"Cos", "0", "", "=1"},
      {"Cos", "1", "", "=0.54030230586814"},
      // 2^63 − 1 is still reduced; from 2^63 on the result is 0.
      {"Sin", "9223372036854775807", "", "=*"},
      {"Sin", "9223372036854775808", "", "=0"},
      {"Cos", "-9223372036854775808", "", "=0"},
      {"Sin", "1E19", "", "=0"},
      {"Cos", "1E19", "", "=0"},
      {"Sin", "-1E4932", "", "=0"},
      {"Tg", "0", "", "=0"},
      {"Tg", "1", "", "=1.5574077246549"},
      {"Tg", "1.5707963267949", "", "=*"},
      {"Tg", "9223372036854775807", "", "=*"},
      {"Tg", "9223372036854775808", "", "!EInvalidOp"},
      {"Tg", "1E19", "", "!EInvalidOp"},
      {"Tg", "-1E19", "", "!EInvalidOp"},
      {"Ctg", "1", "", "=0.642092615934331"},
      {"Ctg", "0", "", "!EZeroDivide"},
      {"Ctg", "-0", "", "!EZeroDivide"},
      {"Ctg", "1E19", "", "!EInvalidOp"},
      // Denormal operands: tan a = a, and 1/a overflows below about 8.405E-4933.
      {"Ctg", "1E-4940", "", "!EOverflow"},
      {"Ctg", "8.4E-4933", "", "!EOverflow"},
      {"Ctg", "8.5E-4933", "", "=*"},
      {"Ctg", "1E-4932", "", "=1E4932"},
  };
  run_table(kCases);
}

TEST(Operations, Factorial) {
  // The factors run down in steps of 1 while positive: 2.5 gives 2.5 × 1.5 × 0.5 = 1.875, and an
  // operand of 0 or less gives 1. For 175.00000000000003 the last factor is about 2.8E-14 and
  // brings some 1.1E318 back to 3.2E304. The range must therefore be judged on the whole product,
  // not on the large factors alone.
  constexpr Case kCases[] = {
      {"Fact", "5", "junk", "=120"},
      {"Fact", "0", "", "=1"},
      {"Fact", "-0", "", "=1"},
      {"Fact", "-5", "", "=1"},
      {"Fact", "1", "", "=1"},
      {"Fact", "0.5", "", "=0.5"},
      {"Fact", "2.5", "", "=1.875"},
      {"Fact", "20", "", "=2.43290200817664E18"},
      {"Fact", "170", "", "=7.25741561530799E306"},
      {"Fact", "171", "", "!EOverflow"},
      {"Fact", "175.00000000000003", "", "=3.19587767048097E304"},
      {"Fact", "171.5", "", "!EOverflow"},
      {"Fact", "199.5", "", "!EOverflow"},
      {"Fact", "1E9", "", "!EOverflow"},
      {"Fact", "1E300", "", "!EOverflow"},
      // The operand becomes 0 as a double; beyond the double range its
      // rounding overflows, for either sign.
      {"Fact", "1E-400", "", "=1"},
      {"Fact", "-1E309", "", "!EOverflow"},
      {"Fact", "1E309", "", "!EOverflow"},
  };
  run_table(kCases);
}

TEST(Operations, IntegerDivisionAndRangeSum) {
  // Quotients are cut towards zero, and a remainder takes the sign of the dividend. -2147483648 /
  // -1 would be 2^31, which does not fit, and "Mod" faults along with "Div". "Sum" wraps instead
  // of faulting: 1 to 100000 gives 5000050000 - 2^32 = 705082704. A lower bound above the upper
  // one gives 0.
  constexpr Case kCases[] = {
      {"Div", "7", "2", "=3"},
      {"Div", "-7", "2", "=-3"},
      {"Mod", "-7", "2", "=-1"},
      {"Mod", "7", "-2", "=1"},
      {"Mod", "7", "7", "=0"},
      {"Div", "$FFFFFFFF", "1", "=-1"},
      {"Div", "2147483647", "-1", "=-2147483647"},
      {"Div", "-2147483648", "2", "=-1073741824"},
      {"Mod", "-2147483648", "1", "=0"},
      {"Div", "5", "0", "!EDivByZero"},
      {"Mod", "5", "0", "!EDivByZero"},
      {"Div", "0", "0", "!EDivByZero"},
      {"Div", "-2147483648", "-1", "!EIntOverflow"},
      {"Mod", "-2147483648", "-1", "!EIntOverflow"},
      {"Sum", "1", "100", "=5050"},
      {"Sum", "5", "1", "=0"},
      {"Sum", "7", "7", "=7"},
      {"Sum", "-5", "5", "=0"},
      {"Sum", "$10", "$20", "=408"},
      {"Sum", "1", "100000", "=705082704"},
      {"Sum", "0", "2147483647", "=-1073741824"},
      {"Sum", "-2147483648", "2147483647", "=-2147483648"},
      {"Sum", "-2147483648", "-2147483648", "=-2147483648"},
      {"Sum", "2147483647", "-2147483648", "=0"},
  };
  run_table(kCases);
}

TEST(Operations, PiAndClearIgnoreTheFields) {
  EXPECT_EQ(press("Pi", "abc", "xyz"), "=3.14159265358979");
  PlainFields f("1", "2", "3");
  // Called directly, since press would report the emptied input fields as "fields changed".
  EXPECT_EQ(clear(f), Outcome::Completed);
  EXPECT_EQ(f.texts(), (std::array<FieldText, 3>{"", "", ""}));
}

// Each kind's message, exactly as the user reads it.
TEST(Operations, FaultMessages) {
  // press shows arithmetic faults by kind alone, so kind and full message are checked together
  // here.
  struct MessageCase {
    std::string_view caption, e1, e2;
    FaultKind kind;
    std::string_view message;
  };
  constexpr MessageCase kCases[] = {
      {"Sqrt", "-4", "", FaultKind::EInvalidOp, "Invalid floating point operation"},
      {"Ln", "0", "", FaultKind::EZeroDivide, "Floating point division by zero"},
      {"Exp", "20000", "", FaultKind::EOverflow, "Floating point overflow"},
      {"Div", "1", "0", FaultKind::EDivByZero, "Division by zero"},
      {"Div", "-2147483648", "-1", FaultKind::EIntOverflow, "Integer overflow"},
      {"+", "abc", "xyz", FaultKind::EConvertError, "'abc' is not a valid floating point value"},
      {"+", "", "1", FaultKind::EConvertError, "'' is not a valid floating point value"},
      {"Sqr", " 1 x ", "", FaultKind::EConvertError, "' 1 x ' is not a valid floating point value"},
      {"Div", "12a", "1", FaultKind::EConvertError, "'12a' is not a valid integer value"},
      {"Mod", "1", "1.0", FaultKind::EConvertError, "'1.0' is not a valid integer value"},
  };
  for (const MessageCase& c : kCases) {
    SCOPED_TRACE(std::string(c.caption) + " " + std::string(c.e1));
    PlainFields f{FieldText(c.e1), FieldText(c.e2), ""};
    expect_fault([&] { find_operation(c.caption)->run(f); }, c.kind, c.message);
  }
}

// The first bad field in an operation's reading order is the one named:
// "SqrX" and "Sum" read Edit2 first, every other two-field operation Edit1.
TEST(Operations, ReadingOrderNamesTheFirstBadField) {
  constexpr std::string_view kFloat = "' is not a valid floating point value";
  constexpr std::string_view kInt = "' is not a valid integer value";
  struct OrderCase {
    std::string_view caption;
    std::string_view message_tail;
    // The text that the message must quote when neither field can be read, which reveals the field
    // read first.
    std::string_view named_when_both_bad;
  };
  constexpr OrderCase kCases[] = {
      {"+", kFloat, "bad1"},    {"-", kFloat, "bad1"}, {"*", kFloat, "bad1"}, {"/", kFloat, "bad1"},
      {"SqrX", kFloat, "bad2"}, {"Div", kInt, "bad1"}, {"Mod", kInt, "bad1"}, {"Sum", kInt, "bad2"},
  };
  for (const OrderCase& c : kCases) {
    SCOPED_TRACE(c.caption);
    const auto fault = [&](std::string_view named) {
      return "?'" + std::string(named) + std::string(c.message_tail);
    };
    EXPECT_EQ(press(c.caption, "bad1", "bad2"), fault(c.named_when_both_bad));
    EXPECT_EQ(press(c.caption, "bad1", "3"), fault("bad1"));
    // The 3 must be valid both as a real and as an integer, and not near zero: "/" ends quietly on
    // a near-zero dividend without reading the divisor.
    EXPECT_EQ(press(c.caption, "3", "bad2"), fault("bad2"));
  }
}

// A faulting press leaves nothing behind: the next one on the same thread
// computes exactly, under the caller's own control word.
TEST(Operations, NextPressComputesNormallyAfterEveryFaultKind) {
  constexpr Case kFaulting[] = {
      {"Sqrt", "-4", "", "!EInvalidOp"},
      {"Tg", "1E19", "", "!EInvalidOp"},
      {"Ln", "0", "", "!EZeroDivide"},
      {"Ctg", "0", "", "!EZeroDivide"},
      {"Exp", "20000", "", "!EOverflow"},
      {"Fact", "171", "", "!EOverflow"},
      {"+", "1E4932", "1E4932", "!EOverflow"},
      {"Div", "1", "0", "!EDivByZero"},
      {"Mod", "-2147483648", "-1", "!EIntOverflow"},
      {"+", "x", "1", "?'x' is not a valid floating point value"},
  };
  // Taken before the first press, so each later comparison is with the caller's own setting and
  // not with one left by an earlier case.
  const std::uint16_t control_word = current_control_word();
  for (const Case& c : kFaulting) {
    SCOPED_TRACE(c.caption);
    EXPECT_EQ(press(c.caption, c.e1, c.e2), c.expected);
    EXPECT_EQ(current_control_word(), control_word);
    // The low six bits are the x87 exception flags. One left raised could trap later, once the
    // matching exception is unmasked, in code that did nothing wrong.
    EXPECT_EQ(current_status_word() & 0x3F, 0);
    // These three results depend on full precision and on a clean register stack, so damage left
    // by the fault would show in their digits or as a new fault.
    EXPECT_EQ(press("/", "1", "3"), "=0.333333333333333");
    EXPECT_EQ(press("Sqrt", "2", ""), "=1.4142135623731");
    EXPECT_EQ(press("Fact", "170", ""), "=7.25741561530799E306");
  }
}

// Presses on two threads at once: one faults again and again, the other
// must keep computing exact results.
TEST(Operations, ThreadsPressIndependently) {
  constexpr int kRounds = 20000;
  std::atomic<int> ready{0};
  // Plain integers suffice: each counter is written by one thread only and read after both have
  // been joined.
  int unexpected_faulting = 0;
  int unexpected_exact = 0;
  // Each thread announces itself and spins until the other has arrived. Otherwise the first could
  // finish much of its work before the second starts, and the two would hardly overlap.
  const auto start_together = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
  };
  // Presses the cases in turn, kRounds times in all, counting other outcomes.
  const auto press_in_turn = [&](std::span<const Case> cases, int& unexpected) {
    start_together();
    for (int i = 0; i < kRounds; ++i) {
      const Case& c = cases[static_cast<std::size_t>(i) % cases.size()];
      // Counted rather than asserted, so a systematic failure gives one number at the end instead
      // of thousands of messages from two threads.
      if (press(c.caption, c.e1, c.e2) != c.expected) ++unexpected;
    }
  };
  static constexpr Case kFaults[] = {{"Ln", "0", "", "!EZeroDivide"},
                                     {"Exp", "20000", "", "!EOverflow"},
                                     {"Sqrt", "-4", "", "!EInvalidOp"},
                                     {"Fact", "171", "", "!EOverflow"}};
  static constexpr Case kExact[] = {{"/", "1", "3", "=0.333333333333333"},
                                    {"Sqrt", "2", "", "=1.4142135623731"},
                                    {"Exp", "1", "", "=2.71828182845905"},
                                    {"Fact", "170", "", "=7.25741561530799E306"}};
  std::thread faulting([&] { press_in_turn(kFaults, unexpected_faulting); });
  std::thread exact([&] { press_in_turn(kExact, unexpected_exact); });
  faulting.join();
  exact.join();
  EXPECT_EQ(unexpected_faulting, 0);
  EXPECT_EQ(unexpected_exact, 0);
}

TEST(Operations, ButtonOrderAndLookup) {
  constexpr std::string_view kCaptions[] = {"+",   "-",   "*",   "/",     "Sqr", "Sqrt", "Fact",
                                            "Div", "Mod", "Ln",  "SqrX",  "Exp", "Sin",  "Cos",
                                            "Tg",  "Ctg", "Sum", "Log10", "Pi",  "Clear"};
  const auto ops = operations();
  // Fatal on purpose: the loop below uses one index for both lists and would run past the shorter
  // one.
  ASSERT_EQ(ops.size(), std::size(kCaptions));
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].caption, kCaptions[i]);
    // Compares addresses, so the lookup must return the entry in the table itself, and a duplicate
    // caption earlier in the table would be noticed.
    EXPECT_EQ(find_operation(kCaptions[i]), &ops[i]);
  }
  // Captions match exactly: no case folding, no trimming, and an empty caption finds nothing.
  EXPECT_EQ(find_operation("sqrt"), nullptr);
  EXPECT_EQ(find_operation("Sqrt "), nullptr);
  EXPECT_EQ(find_operation(""), nullptr);
}

// An exact oracle wide enough for any 32-bit range sum.
// A typedef, since only it takes __extension__, which keeps -Wpedantic quiet.
__extension__ typedef __int128 Int128;            // NOLINT(modernize-use-using)
__extension__ typedef unsigned __int128 UInt128;  // NOLINT(modernize-use-using)

// Lets doubles be compared bit for bit, so neither the sign of a zero nor a difference in the last
// place can slip through.
std::uint64_t double_bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

TEST(FactorialFunction, ExactProductsAndLimits) {
  struct FactCase {
    double x;
    double expected;
  };
  // 18! is 6402373705728000, below 2^53, and therefore exact in a double. The smallest subnormal,
  // 2^-1074, must come back unchanged as a product of one factor.
  constexpr FactCase kCases[] = {
      {0.0, 1.0},
      {-0.0, 1.0},
      {-5.0, 1.0},
      {-1e308, 1.0},
      {0.5, 0.5},
      {1e-300, 1e-300},
      {0x1p-1074, 0x1p-1074},
      {1.0, 1.0},
      {5.0, 120.0},
      {2.5, 1.875},
      {3.5, 3.5 * 2.5 * 1.5 * 0.5},
      {18.0, 6402373705728000.0},
  };
  for (const FactCase& c : kCases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(double_bits(Factorial(c.x)), double_bits(c.expected));
  }
  // For 1e308, subtracting 1 changes nothing, so a countdown without an early stop would never
  // end. 199.00000000000003 overflows despite its tiny last factor, unlike 175.00000000000003 in
  // the table of presses.
  for (double x : {171.0, 171.5, 199.0, 199.00000000000003, 1e9, 0x1p53, 1e308}) {
    SCOPED_TRACE(x);
    expect_fault([&] { Factorial(x); }, FaultKind::EOverflow, "Floating point overflow");
  }
}

// Against an exact 128-bit sum reduced modulo 2^32, over seeded random bounds
// of every width, and against a plain wrapping loop for short ranges.
TEST(RangeSumFunction, MatchesTheExactWrappedSum) {
  const auto exact = [](std::int32_t l, std::int32_t u) -> std::int32_t {
    if (u < l) return 0;
    // Widened before subtracting, because the count of a full range is 2^32. The count and l + u
    // always have opposite parity, so their product is even and the halving is exact, for negative
    // sums too.
    const Int128 n = static_cast<Int128>(u) - l + 1;
    const Int128 sum = n * (static_cast<Int128>(l) + u) / 2;
    // Going through unsigned types keeps the low 32 bits, which is the reduction modulo 2^32 also
    // for a negative sum.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<UInt128>(sum)));
  };
  std::mt19937_64 rng(20240601);
  std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
  for (int i = 0; i < 20000; ++i) {
    const std::int32_t a = any(rng), b = any(rng);
    // Each pair is tried in both orders, so unless the bounds are equal one of the two calls has
    // an empty range and must give 0.
    ASSERT_EQ(RangeSum(a, b), exact(a, b)) << a << " " << b;
    ASSERT_EQ(RangeSum(b, a), exact(b, a)) << b << " " << a;
  }
  std::uniform_int_distribution<std::int32_t> width(0, 3000);
  for (int i = 0; i < 2000; ++i) {
    const std::int32_t l = any(rng);
    // Clamped so that the upper bound stays a valid 32-bit value when the lower one is drawn near
    // the top of the range.
    const std::int32_t u = static_cast<std::int32_t>(std::min<std::int64_t>(
        std::int64_t{l} + width(rng), std::numeric_limits<std::int32_t>::max()));
    std::uint32_t sum = 0;
    // The counter is 64 bits wide because u may be the largest 32-bit value; a 32-bit counter
    // could never exceed it to end the loop. The unsigned sum wraps without undefined behaviour.
    for (std::int64_t k = l; k <= u; ++k) sum += static_cast<std::uint32_t>(k);
    ASSERT_EQ(RangeSum(l, u), static_cast<std::int32_t>(sum)) << l << " " << u;
  }
}

TEST(NearZeroFunction, TheBoundIsIncluded) {
  // The first argument is the sign and exponent word, the second the significand. The next two
  // values differ from the bound by one unit in the last place, the smallest step that can tell
  // "at most" from "less than".
  const long double bound = extended_from_bits(0x3FC9, 0xE69594BEC44DE15B);
  const long double above = extended_from_bits(0x3FC9, 0xE69594BEC44DE15C);
  const long double below = extended_from_bits(0x3FC9, 0xE69594BEC44DE15A);
  EXPECT_TRUE(NearZero(bound));
  // The bound applies to the magnitude, so both signs are tried at the limit and just above it.
  EXPECT_TRUE(NearZero(-bound));
  EXPECT_TRUE(NearZero(below));
  EXPECT_TRUE(NearZero(0.0L));
  EXPECT_TRUE(NearZero(-0.0L));
  EXPECT_FALSE(NearZero(above));
  EXPECT_FALSE(NearZero(-above));
  EXPECT_FALSE(NearZero(1.0L));
  // The text 1E-16 reads as exactly the bound.
  EXPECT_EQ(bits_of(ParseFloatText("1E-16")), bits_of(bound));
}

}  // namespace
}  // namespace quorvia::calculator
