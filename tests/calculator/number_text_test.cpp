/*
 * Checks the conversion of text to 80-bit extended reals and 32-bit integers and back. Expected
 * values come from hand-made tables or from exact big-integer arithmetic, so the code under test
 * is not its own judge. Reals that were read are mostly compared through bits_of, which makes the
 * sign of a zero and the last significand bit count; written reals are judged by their digits,
 * their form and by reading them back. The decimal separator is a setting that outlives a call, so
 * the fixture resets it around each test. The last tests load unusual x87 states and expect to
 * find them unchanged afterwards.
 */
#include "calculator/number_text.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "calculator/calc_fault.h"
#include "tests/calculator/exact_arithmetic.h"
#include "tests/calculator/expect_fault.h"

namespace quorvia::calculator {
namespace {

using exact::bits_of;

// Each test starts and ends with "." whatever it set.
class NumberTextTest : public ::testing::Test {
 protected:
  // The separator stays set after a test body returns. A comma left over from one test would make
  // the next one reject "1.5", so it is reset on both sides.
  void SetUp() override { set_decimal_separator('.'); }
  void TearDown() override { set_decimal_separator('.'); }
};

// Expects a conversion fault whose message quotes the whole text. Taking std::string rather than a
// C string keeps embedded NULs, which the message must repeat too.
void expect_float_rejected(const std::string& text) {
  SCOPED_TRACE("text: '" + text + "'");
  expect_fault([&] { ParseFloatText(text); }, FaultKind::EConvertError,
               "'" + text + "' is not a valid floating point value");
}

// Integer counterpart of expect_float_rejected. Only the tail of the message differs, so one bad
// text can be handed to both helpers.
void expect_int_rejected(const std::string& text) {
  SCOPED_TRACE("text: '" + text + "'");
  expect_fault([&] { ParseIntText(text); }, FaultKind::EConvertError,
               "'" + text + "' is not a valid integer value");
}

// The extended value nearest to ±a × 10^n, by exact integer arithmetic.
long double nearest(std::uint64_t a, int n, bool negative = false) {
  // Zero is answered here so that its sign is kept: "-." must read as -0.0, whose bits differ from
  // those of 0.0.
  if (a == 0) return negative ? -0.0L : 0.0L;
  return exact::to_long_double(exact::nearest_scaled(a, n), negative);
}

// ---------------------------------------------------------------------------
// Reading reals

TEST_F(NumberTextTest, ReadsRealsToTheNearestValue) {
  // The expected value is ±a × 10^n, kept as integers so that no compiler rounding of a decimal
  // literal enters the check. "-2.5" is a = 25, n = -1, negative.
  struct Case {
    const char* text;
    std::uint64_t a;
    int n;
    bool negative;
  };
  // An exponent letter without digits counts as exponent 0, and a separator without digits reads
  // as zero. Digits after the separator lower the power of ten: "1844674407370955161.5E1" has one
  // such digit, which cancels E1 and leaves UINT64_MAX × 10^0.
  static constexpr Case kCases[] = {
      {"  12  ", 12, 0, false},
      {"-2.5", 25, -1, true},
      {"+.5", 5, -1, false},
      {"1.", 1, 0, false},
      {".", 0, 0, false},
      {"-.", 0, 0, true},
      {"-0", 0, 0, true},
      {"-.E1", 0, 0, true},
      {"1e3", 1, 3, false},
      {"1E+3", 1, 3, false},
      {"1.5E-3", 15, -4, false},
      {"1E", 1, 0, false},
      {"1E+", 1, 0, false},
      {"1e-", 1, 0, false},
      {"0.1", 1, -1, false},
      {"000000000000000000000000000012.50", 125, -1, false},
      {"1E0027", 1, 27, false},
      {"1E-27", 1, -27, false},
      {"123456789012345678E-27", 123456789012345678, -27, false},
      {"18446744073709551615", UINT64_MAX, 0, false},
      {"1844674407370955161.5E1", UINT64_MAX, 0, false},
      {"0E4999", 0, 0, false},
      {"-0E-4999", 0, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Compared by bits because == treats 0.0 and -0.0 as equal and would let a lost minus sign
    // pass.
    EXPECT_EQ(bits_of(ParseFloatText(c.text)), bits_of(nearest(c.a, c.n, c.negative)));
  }
}

TEST_F(NumberTextTest, AccumulatorRoundsEachStepPast64Bits) {
  // 2^64 itself is exact; 2^64 + 1 is a tie between 2^64 and 2^64 + 2.
  EXPECT_EQ(bits_of(ParseFloatText("18446744073709551616")), bits_of(0x1p64L));
  EXPECT_EQ(bits_of(ParseFloatText("18446744073709551617")), bits_of(0x1p64L));
  // From 2^64 to 2^65 neighbouring extended values lie 2 apart. 2^64 + 3 is halfway between 2^64 +
  // 2 and 2^64 + 4, and the tie goes to the even significand, here upwards, whereas the tie one
  // line above went down.
  EXPECT_EQ(bits_of(ParseFloatText("18446744073709551619")), bits_of(0x1p64L + 4.0L));
}

TEST_F(NumberTextTest, ReadsExtremeExponents) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Each text is read and then written again. 1E-4940 still has a nonzero subnormal value after
  // reading, but the writer shows subnormals as "0", so this table alone can't tell it from
  // 1E-4999.
  static constexpr Case kCases[] = {
      {"1E0500", "1E500"},    {"1E4932", "1E4932"}, {"1E4000", "1E4000"},
      {"1E-4000", "1E-4000"}, {"1E-4940", "0"},     {"1E-4999", "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatFloatText(ParseFloatText(c.text)), c.written);
  }
  // Looks at the read value directly, since its written form "0" would hide a reader that flushes
  // subnormals to zero.
  const long double sub = ParseFloatText("1E-4940");
  EXPECT_EQ(std::fpclassify(sub), FP_SUBNORMAL);
  // 1E-4999 lies below the smallest subnormal and becomes zero without a fault. The sign survives,
  // so the two signs give different bits.
  EXPECT_EQ(bits_of(ParseFloatText("1E-4999")), bits_of(0.0L));
  EXPECT_EQ(bits_of(ParseFloatText("-1E-4999")), bits_of(-0.0L));
}

TEST_F(NumberTextTest, RejectsWhatIsNoReal) {
  // Only blanks may surround a real: a tab or newline makes it invalid. 1E4933 has a valid form
  // but exceeds the largest extended value, about 1.19E4932, and gets the same message. The
  // literal with \xA0 is split because a hex escape would otherwise take the following 1 as
  // another of its digits.
  static const std::string kTexts[] = {
      "",
      " ",
      "   ",
      "+",
      "-",
      "E5",
      "e5",
      "1,5",
      "1 000",
      "1.5.2",
      "1 .5",
      "- 5",
      "+ 5",
      "--1",
      "+-1",
      "0x10",
      "$10",
      "INF",
      "NAN",
      "inf",
      "1.5\t",
      "\t1.5",
      "1.5\n",
      "1E4933",
      "1E4999",
      "1E5000",
      "1E-5000",
      "1E+-5",
      "1E5.",
      "1E5 5",
      "12abc",
      " 1 2 ",
      "1e3e3",
      "1..",
      "..",

      "\xA0"
      "1",
      "1E500.0",
      "1.0E4933",
  };
  for (const std::string& t : kTexts) expect_float_rejected(t);
}

// Exponent digits are taken until the number formed so far reaches 500. In 4999 the first three
// digits give 499, so a fourth is still taken; in 5001 they give 500, so the final 1 is left over
// and the text is rejected. Leading zeros keep the number at 0 and so cost nothing.
TEST_F(NumberTextTest, ExponentStopsAtTheDigitReaching500) {
  EXPECT_EQ(FormatFloatText(ParseFloatText("1E-0499")), "1E-499");
  EXPECT_EQ(FormatFloatText(ParseFloatText("1E0000000000000000000000017")), "1E17");
  expect_float_rejected("1E5001");
  expect_float_rejected("1E-50000");
  expect_float_rejected("1E4999999999999999999999");
}

TEST_F(NumberTextTest, NulEndsTheTextButTheMessageQuotesAll) {
  // The explicit length is needed: without it the string constructor would stop at the NUL and the
  // test would only see "12".
  const std::string twelve("12\0abc", 6);
  EXPECT_EQ(bits_of(ParseFloatText(twelve)), bits_of(12.0L));
  EXPECT_EQ(ParseIntText(twelve), 12);
  const std::string bad("1x\0 tail ", 9);
  expect_float_rejected(bad);
  expect_int_rejected(bad);
  // A NUL in front leaves an empty text, which is no number, though digits follow it. The literal
  // is split because "\012" would be a single octal escape, a newline.
  expect_float_rejected(
      std::string("\0"
                  "12",
                  3));
  expect_int_rejected(
      std::string("\0"
                  "12",
                  3));
}

TEST_F(NumberTextTest, MessageQuotesTheTextByteForByte) {
  expect_fault([] { ParseFloatText(""); }, FaultKind::EConvertError,
               "'' is not a valid floating point value");
  // Leading blanks are skipped when a number is read, yet the message must still show them.
  expect_fault([] { ParseFloatText("  1,5 "); }, FaultKind::EConvertError,
               "'  1,5 ' is not a valid floating point value");
  expect_fault([] { ParseIntText("12a"); }, FaultKind::EConvertError,
               "'12a' is not a valid integer value");
  // A blank after the digits is an error for integers, although reals accept it ("  12  " reads as
  // 12).
  expect_fault([] { ParseIntText(" 42 "); }, FaultKind::EConvertError,
               "' 42 ' is not a valid integer value");
}

TEST_F(NumberTextTest, LongDigitStringsTakePartInLinearTime) {
  // A million digits: every one is read, none is dropped.
  const std::string zeros(1'000'000, '0');
  // Leading zeros leave the accumulated value at 0, so their count cannot overflow it.
  EXPECT_EQ(bits_of(ParseFloatText(zeros + "1")), bits_of(1.0L));
  // Here the zeros are fraction digits, so the final 1 is scaled by 10^-1000001 and vanishes into
  // a positive zero.
  EXPECT_EQ(bits_of(ParseFloatText("0." + zeros + "1")), bits_of(0.0L));
  // The digits first build up 10^4000, which is still within the extended range, and the exponent
  // then scales it back to 1.
  EXPECT_EQ(FormatFloatText(ParseFloatText("1" + std::string(4000, '0') + "E-4000")), "1");
  EXPECT_EQ(FormatFloatText(ParseFloatText("0." + std::string(3000, '3'))), "0.333333333333333");
  // The accumulator overflows long before the end: rejected, however small
  // the scaled value would be.
  expect_float_rejected("1" + zeros);
  // The value is just below 1, but the digits are gathered as one integer before scaling, and 5000
  // nines pass the limit near 1.19E4932.
  expect_float_rejected("0." + std::string(5000, '9'));
  // A bad character after a million good digits must still be found, and the message quotes the
  // entire text.
  expect_float_rejected(zeros + "x");
}

TEST_F(NumberTextTest, CommaSeparator) {
  set_decimal_separator(',');
  EXPECT_EQ(bits_of(ParseFloatText("1,5")), bits_of(1.5L));
  EXPECT_EQ(bits_of(ParseFloatText("-,5E1")), bits_of(-5.0L));
  // With the comma set, the point is an ordinary foreign character and no longer a second spelling
  // of the separator.
  expect_float_rejected("1.5");
  expect_float_rejected("1,5,");
  EXPECT_EQ(FormatFloatText(1.5L), "1,5");
  EXPECT_EQ(FormatFloatText(0.00015L), "0,00015");
  EXPECT_EQ(FormatFloatText(1.5e-10L), "1,5E-10");
  // A result without fraction digits carries no separator at all, in exponent form too.
  EXPECT_EQ(FormatFloatText(1e20L), "1E20");
  // Integers know no separator.
  expect_int_rejected("1,0");
}

TEST_F(NumberTextTest, OnlyCharactersOutsideTheSyntaxAreSeparators) {
  // Odd choices such as 'x' or a tab are accepted, because neither has a meaning inside a real
  // number.
  for (const char c : {'.', ',', '\'', '/', 'x', '\t'}) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(is_usable_separator(c));
  }
  // Each of these already has a role in a real's text: digit, blank, sign, exponent letter or end
  // of text. With 'E' as separator, "1E5" would have two readings.
  for (const char c : {'0', '5', '9', ' ', '+', '-', 'E', 'e', '\0'}) {
    // Traced as a number so that the NUL and the blank are readable in a failure message.
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_FALSE(is_usable_separator(c));
  }
}

TEST_F(NumberTextTest, ReloadFallsBackToAPoint) {
  // The C locale's decimal point is ".", and the test environment may not
  // have any other locale installed.
  ::setenv("LC_ALL", "C", 1);
  // Starting from a comma proves that the point comes from the reload and not from the fixture's
  // SetUp.
  set_decimal_separator(',');
  EXPECT_EQ(reload_decimal_separator_from_locale(), '.');
  EXPECT_EQ(decimal_separator(), '.');
  ::setenv("LC_ALL", "no_such_locale.XYZ", 1);
  // The comma is set again because the reload above has replaced it. A locale name that can't be
  // loaded must give a point rather than leave the old separator in place.
  set_decimal_separator(',');
  EXPECT_EQ(reload_decimal_separator_from_locale(), '.');
  ::unsetenv("LC_ALL");
}

TEST_F(NumberTextTest, ReloadTakesACommaFromTheNamedLocale) {
  const char* comma_locale = nullptr;
  // newlocale probes a name without changing the process locale. The handle is freed at once, as
  // only the name is needed for the environment variables below.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (locale_t loc = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(nullptr))) {
      freelocale(loc);
      comma_locale = name;
      break;
    }
  }
  if (comma_locale == nullptr) {
    // Machines with only the C locales (as CI's may be) get one compiled
    // from the locale sources into a private folder.
    const std::string dir = testing::TempDir() + "quorvia-locales";
    // The output is discarded and only the exit status counts. If localedef is absent or fails,
    // comma_locale stays null and the test is skipped.
    const std::string command = "mkdir -p " + dir + " && localedef -i de_DE -f UTF-8 " + dir +
                                "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      ::setenv("LOCPATH", dir.c_str(), 1);
      // Asks again, now that LOCPATH points at the new folder, so the name is used only if the C
      // library can really load what was compiled.
      if (locale_t loc =
              newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr))) {
        freelocale(loc);
        comma_locale = "de_DE.UTF-8";
      }
    }
  }
  if (comma_locale == nullptr) GTEST_SKIP() << "no comma locale installed and none could be made";
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_NUMERIC");
  ::setenv("LANG", comma_locale, 1);
  // LC_ALL and LC_NUMERIC were removed first because both outrank LANG; with either still set, the
  // comma would not be reached. The steps below then add them back one at a time, lowest rank
  // first.
  EXPECT_EQ(reload_decimal_separator_from_locale(), ',');
  EXPECT_EQ(bits_of(ParseFloatText("1,5")), bits_of(1.5L));
  ::setenv("LC_NUMERIC", "C", 1);  // LC_NUMERIC before LANG
  EXPECT_EQ(reload_decimal_separator_from_locale(), '.');
  ::setenv("LC_ALL", comma_locale, 1);  // LC_ALL before both
  EXPECT_EQ(reload_decimal_separator_from_locale(), ',');
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_NUMERIC");
  ::unsetenv("LANG");
  ::unsetenv("LOCPATH");
}

// ---------------------------------------------------------------------------
// Writing reals

TEST_F(NumberTextTest, WritesRealsInGeneralFormat) {
  volatile long double three = 3.0L;  // divisions at run time, not folded
  const long double third = 1.0L / three;
  struct Case {
    long double value;
    const char* text;
  };
  // Values are rounded to 15 significant digits and trailing zeros are dropped, so the square root
  // of 2 ends in ...3731. Magnitudes from 0.0001 to below 1E15 use plain form; 999999999999999.5
  // rounds up to 1E15 and changes form with it. Rounding goes through 18 digits first:
  // 1.234567890123454996 becomes 1.23456789012345500 and then ...346, where one direct rounding
  // would give ...345.
  const Case cases[] = {
      {ParseFloatText("0.1"), "0.1"},
      {third, "0.333333333333333"},
      {2.0L / three, "0.666666666666667"},
      {-1.0L / three, "-0.333333333333333"},
      {100.0L / three, "33.3333333333333"},
      {100.0L, "100"},
      {1e14L, "100000000000000"},
      {1e15L, "1E15"},
      {1e16L, "1E16"},
      {123456789012345678.0L, "1.23456789012346E17"},
      {0x1p64L, "1.84467440737096E19"},
      {ParseFloatText("0.001"), "0.001"},
      {ParseFloatText("0.0001"), "0.0001"},
      {ParseFloatText("0.00001"), "1E-5"},
      {ParseFloatText("0.000123456789012345678"), "0.000123456789012346"},
      {ParseFloatText("0.0000999999999999999"), "9.99999999999999E-5"},
      {-2.5L, "-2.5"},
      {ParseFloatText("-1E-10"), "-1E-10"},
      {ParseFloatText("1.5E-10"), "1.5E-10"},
      {0xC.90FDAA22168C235p-2L, "3.14159265358979"},
      {std::sqrt(2.0L * three / three), "1.4142135623731"},
      {999999999999999.5L, "1E15"},
      {ParseFloatText("999999999999999.4"), "999999999999999"},
      {ParseFloatText("99999999999999.95"), "100000000000000"},
      {12345678901234.25L, "12345678901234.3"},
      {-12345678901234.25L, "-12345678901234.3"},
      {ParseFloatText("1.234567890123454996"), "1.23456789012346"},
      {1234567.125L, "1234567.125"},
      {ParseFloatText("1E4000"), "1E4000"},
      {ParseFloatText("1E-4000"), "1E-4000"},
      {LDBL_MAX, "1.18973149535723E4932"},
      {-LDBL_MAX, "-1.18973149535723E4932"},
      {LDBL_MIN, "3.36210314311209E-4932"},
      {LDBL_MIN / 2, "0"},
      {LDBL_TRUE_MIN, "0"},
      {0.0L, "0"},
      {-0.0L, "0"},
      {HUGE_VALL, "INF"},
      {-HUGE_VALL, "-INF"},
      {std::nanl(""), "NAN"},
      {-std::nanl(""), "NAN"},
      {1.0L, "1"},
      {10.0L, "10"},
      {0.5L, "0.5"},
      {123.456e20L, "1.23456E22"},
      {-0.00098765L, "-0.00098765"},
      {ParseFloatText("-1.23456789012345E-300"), "-1.23456789012345E-300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatFloatText(c.value), c.text);
  }
}

TEST_F(NumberTextTest, WritesUnnormalsAsNan) {
  // Exponent set, integer bit clear: no arithmetic makes one, the FPU calls it invalid.
  unsigned char bytes[sizeof(long double)] = {};
  // Bit 62 is set but bit 63, the integer bit that the x87 format stores explicitly, is clear.
  const std::uint64_t significand = 0x4000000000000000ull;
  const std::uint16_t exponent = 0x4000;
  // The x87 layout in memory is eight little-endian significand bytes followed by two bytes of
  // sign and exponent. The value is put together bytewise because it can't come out of a
  // calculation.
  std::memcpy(bytes, &significand, 8);
  std::memcpy(bytes + 8, &exponent, 2);
  long double unnormal;
  std::memcpy(&unnormal, bytes, sizeof unnormal);
  EXPECT_EQ(FormatFloatText(unnormal), "NAN");
}

// ---------------------------------------------------------------------------
// Integers

TEST_F(NumberTextTest, ReadsIntegers) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  // Hexadecimal text, after $, x or 0x, gives a 32-bit pattern, so $FFFFFFFF is -1. A minus then
  // negates modulo 2^32, which maps $80000000 onto itself. Decimal text is held to the signed
  // range instead, and leading zeros count towards no limit in either form.
  static constexpr Case kCases[] = {
      {"42", 42},
      {"+42", 42},
      {"042", 42},
      {"   42", 42},
      {"-17", -17},
      {"0", 0},
      {"-0", 0},
      {"$FF", 255},
      {"0xff", 255},
      {"0XFF", 255},
      {"xff", 255},
      {"X1F", 31},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"-$80000000", INT32_MIN},
      {"$7fffffff", INT32_MAX},
      {"$000000000FF", 255},
      {"0x00000000000000000000ffffffff", -1},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"0000000000000000000000000000002147483647", INT32_MAX},
      {"$0", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIntText(c.text), c.value);
  }
}

TEST_F(NumberTextTest, RejectsWhatIsNoInteger) {
  // Decimal 2147483648 is out of range although $80000000, the same magnitude, is accepted as a
  // bit pattern; $100000000 needs a 33rd bit. Only a single zero may stand before the x, so "00x1"
  // fails.
  static const std::string kTexts[] = {
      "",
      "   ",
      "-",
      "+",
      "$",
      "0x",
      "x",
      "-$",
      "42 ",
      "- 5",
      "+-5",
      "--5",
      "1.0",
      "1e3",
      "12abc",
      "$100000000",
      "$1FFFFFFFF",
      "2147483648",
      "-2147483649",
      "99999999999999999999999999",
      "-99999999999999999999999",
      "$G",
      "0x-1",
      "$ 1",
      "\t1",
      "1\n",
      "0x1.0",
      "$$1",
      "00x1",
      "1 2",
      "INF",
  };
  for (const std::string& t : kTexts) expect_int_rejected(t);
}

TEST_F(NumberTextTest, WritesIntegers) {
  EXPECT_EQ(FormatIntText(0), "0");
  EXPECT_EQ(FormatIntText(-5), "-5");
  EXPECT_EQ(FormatIntText(INT32_MAX), "2147483647");
  // The smallest value has no positive counterpart in 32 bits, so a writer that negates before
  // printing digits would fail here.
  EXPECT_EQ(FormatIntText(INT32_MIN), "-2147483648");
}

TEST_F(NumberTextTest, IntegersRoundTrip) {
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    // Keeping the low 32 bits makes the whole signed range reachable, negative values included.
    const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
    ASSERT_EQ(ParseIntText(FormatIntText(v)), v);
  }
}

// ---------------------------------------------------------------------------
// Exact checks over seeded random inputs

// Digit strings whose value is below 2^64, with |T − F| ≤ 27, read to the
// nearest extended value, whatever the spelling; so does the extended
// scaling of such a value.
TEST_F(NumberTextTest, RandomShortTextsReadToTheNearestValue) {
  std::mt19937_64 rng(20240601);
  for (int k = 0; k < 20000; ++k) {
    std::uint64_t a = rng();
    // A shift by 0 to 63 bits varies the length of the number; without it nearly all values would
    // have 19 or 20 digits.
    a >>= rng() % 64;
    std::string digits = std::to_string(a);
    const int lead = static_cast<int>(rng() % 4);
    digits.insert(0, static_cast<std::size_t>(lead == 3 ? rng() % 30 : 0), '0');
    // f is the number of digits placed after the separator, at most 27. It is drawn after the
    // leading zeros are added, so the fraction may reach into them.
    const auto f = static_cast<int>(rng() % std::min<std::size_t>(digits.size() + 1, 28));
    // n stays within ±27 because 10^27 is the largest power of ten that a 64-bit significand holds
    // exactly (5^27 < 2^64 < 5^28). One multiplication or division by it rounds once and so gives
    // the nearest value.
    const int n = static_cast<int>(rng() % 55) - 27;
    // The written exponent makes up for the fraction digits. With a = 25, n = -1 and f = 1, t is 0
    // and the text is "2.5"; with f = 0, t is -1 and the text is "25E-1".
    const int t = n + f;
    const bool negative = rng() % 2 == 0;

    std::string text(rng() % 3, ' ');
    if (negative)
      text += '-';
    else if (rng() % 3 == 0)
      text += '+';
    text += digits.substr(0, digits.size() - static_cast<std::size_t>(f));
    if (f > 0 || rng() % 4 == 0) text += '.';
    text += digits.substr(digits.size() - static_cast<std::size_t>(f));
    if (text.back() == '-' || text.back() == '+' || text.back() == ' ' || text.empty())
      text += '0';  // keep at least one digit or separator
    // Exponent 0 is usually left out but sometimes written, as both spellings must give the same
    // value.
    if (t != 0 || rng() % 4 == 0) {
      text += rng() % 2 == 0 ? 'E' : 'e';
      if (t < 0)
        text += '-';
      else if (rng() % 2 == 0)
        text += '+';
      if (rng() % 3 == 0) text += '0';
      text += std::to_string(std::abs(t));
    }
    text.append(rng() % 3, ' ');
    SCOPED_TRACE(text);
    ASSERT_EQ(bits_of(ParseFloatText(text)), bits_of(nearest(a, n, negative)));
    // The x87 scaling that longer texts take must agree where both apply.
    const long double scaled = ScaleByPowerOfTen(static_cast<long double>(a), n).value;
    // The scaling gets the magnitude only, so the sign is put back here, which also turns a zero
    // into -0.0.
    ASSERT_EQ(bits_of(negative ? -scaled : scaled), bits_of(nearest(a, n, negative)));
  }
}

// floor(M × 2^e × 10^s) exactly.
exact::BigUint floor_scaled(std::uint64_t m, int e, int s) {
  // Multiplications come first so that nothing is cut off early. Two floor divisions in a row
  // equal one by the product: 29 / 10 = 2 and 2 / 2 = 1, just as floor(29 / 20) = 1.
  exact::BigUint q(m);
  if (e > 0) q.shift_left(e);
  if (s > 0) q.multiply(exact::BigUint::power_of_ten(s));
  if (s < 0) q.div_power_of_ten(-s);
  if (e < 0) q.shift_right(-e);
  return q;
}

// The digits and exponent a written real stands for: value 0.digits × 10^D.
struct Reading {
  // Held without leading or trailing zeros, so equal values have equal readings: "0.0015" gives
  // digits "15" and exponent -2.
  std::string digits;
  int exponent;
};

// Splits off the exponent, drops the sign, which the caller checks itself, and joins the digits
// around the point. "1.5E-10" gives "15" with d = 1 - 10 = -9, that is 0.15 × 10^-9. It knows only
// the point as separator.
Reading read_back(const std::string& text) {
  std::string mantissa = text;
  int exp10 = 0;
  const auto e = text.find('E');
  if (e != std::string::npos) {
    mantissa = text.substr(0, e);
    exp10 = std::stoi(text.substr(e + 1));
  }
  if (!mantissa.empty() && mantissa[0] == '-') mantissa.erase(0, 1);
  const auto dot = mantissa.find('.');
  const std::string int_part = mantissa.substr(0, dot);
  const std::string frac = dot == std::string::npos ? "" : mantissa.substr(dot + 1);
  std::string all = int_part + frac;
  int d = static_cast<int>(int_part.size()) + exp10;
  // Each leading zero removed moves the point one place, so d falls with it. Trailing zeros lie
  // behind the last digit and leave d alone.
  while (!all.empty() && all[0] == '0') {
    all.erase(0, 1);
    --d;
  }
  while (!all.empty() && all.back() == '0') all.pop_back();
  return {all, d};
}

// Builds a normal number from random bits. The top significand bit is forced on, and the biased
// exponent stays within 1 to 32766, which leaves out zeros, subnormals, infinities and NaNs.
long double random_extended(std::mt19937_64& rng) {
  const std::uint64_t m = rng() | (1ull << 63);
  int biased;
  switch (rng() % 4) {
    case 0: biased = 1 + static_cast<int>(rng() % 32766); break;  // anywhere
    case 1: biased = 16383 - 700 + static_cast<int>(rng() % 1400); break;
    case 2: biased = 16383 - 64 + static_cast<int>(rng() % 128); break;
    // Within 40 steps of the smallest or the largest exponent, where scaling by powers of ten
    // comes closest to leaving the range.
    default:
      biased =
          rng() % 2 == 0 ? 1 + static_cast<int>(rng() % 40) : 32766 - static_cast<int>(rng() % 40);
  }
  return exact::to_long_double({m, biased - 16383 - 63}, rng() % 2 == 0);
}

// The written digits are the exact value rounded to 15 significant digits,
// except within a hair of a 16th-digit half, where the first rounding to 18
// digits in extended arithmetic may decide; the text follows the form rules
// and reads back to a value that writes the same text.
TEST_F(NumberTextTest, RandomValuesWriteTheirRoundedDigits) {
  std::mt19937_64 rng(99);
  int near_half = 0;
  constexpr int kCount = 4000;
  for (int k = 0; k < kCount; ++k) {
    const long double x = random_extended(rng);
    const std::string text = FormatFloatText(x);
    SCOPED_TRACE(text + " from " + bits_of(x));

    std::uint64_t m;
    std::uint16_t se;
    std::memcpy(&m, &x, 8);
    std::memcpy(&se, reinterpret_cast<const unsigned char*>(&x) + 8, 2);
    // Subtracting 63 besides the bias treats the significand as an integer, so |x| = m × 2^e
    // exactly.
    const int e = (se & 0x7FFF) - 16383 - 63;
    // D with 10^17 ≤ floor(x × 10^(18−D)) < 10^18.
    int d = static_cast<int>(std::floor((e + 63) * 0.30102999566398120)) + 1;
    exact::BigUint q;
    // The estimate of d uses only the power of two, and x may be nearly twice that, so it can be
    // off by one. The loop moves d until q has exactly 18 digits.
    for (;;) {
      q = floor_scaled(m, e, 18 - d);
      if (q.compare(exact::BigUint(1000000000000000000ull)) >= 0)
        ++d;
      else if (q.compare(exact::BigUint(100000000000000000ull)) < 0)
        --d;
      else
        break;
    }
    const std::uint64_t raw = q.low64();
    const std::uint64_t tail = raw % 1000;
    // Drops the last three of the 18 digits with a half rounded up, leaving 15. From
    // 666666666666666666 the tail is 666 and the digits become 666666666666667.
    std::uint64_t digits = raw / 1000 + (tail >= 500 ? 1 : 0);
    // Rounding 999999999999999 up gives a 16th digit; the value is kept by dividing by ten and
    // raising d.
    if (digits == 1000000000000000ull) {
      digits = 100000000000000ull;
      ++d;
    }
    std::string expected = std::to_string(digits);
    while (expected.back() == '0') expected.pop_back();

    const Reading got = read_back(text);
    if (tail >= 490 && tail <= 510) {
      ++near_half;
    } else {
      ASSERT_EQ(got.digits, expected);
      ASSERT_EQ(got.exponent, d);
    }
    // Form rules.
    ASSERT_LE(text.size(), 23u);
    // The limit of 23 characters just checked is a sign, 15 digits, a separator and an exponent
    // such as "E-4932": 1 + 15 + 1 + 6.
    ASSERT_LE(got.digits.size(), 15u);
    ASSERT_EQ((x < 0), text[0] == '-');
    const bool exponent_form = text.find('E') != std::string::npos;
    // Plain form covers exponents -3 to 15 of the 0.digits reading: 0.0001 is 0.1 × 10^-3, and
    // 999999999999999 is 0.999999999999999 × 10^15.
    ASSERT_EQ(exponent_form, got.exponent > 15 || got.exponent < -3);
    const auto dot = text.find('.');
    if (dot != std::string::npos) {
      const auto end = exponent_form ? text.find('E') : text.size();
      ASSERT_LT(dot + 1, end);
      ASSERT_NE(text[end - 1], '0');
    }
    if (exponent_form) {
      ASSERT_EQ(text.find("E+"), std::string::npos);
      ASSERT_EQ(text.find("E-0"), std::string::npos);
    }
    // Read back and written again: the same text.
    ASSERT_EQ(FormatFloatText(ParseFloatText(text)), text);
  }
  // The window holds 21 of 1000 possible tails, so about 84 of the 4000 values should land in it.
  // The limit of 200 notices if too many digit checks were skipped.
  EXPECT_LT(near_half, kCount / 20);
}

TEST_F(NumberTextTest, RandomValuesRoundTripUnderComma) {
  set_decimal_separator(',');
  std::mt19937_64 rng(5);
  for (int k = 0; k < 3000; ++k) {
    const long double x = random_extended(rng);
    const std::string text = FormatFloatText(x);
    // A point would mean that some path of the writer ignores the chosen separator.
    ASSERT_EQ(text.find('.'), std::string::npos) << text;
    ASSERT_EQ(FormatFloatText(ParseFloatText(text)), text);
  }
}

// ---------------------------------------------------------------------------
// The floating-point environment

struct FpState {
  std::uint16_t control;
  std::uint16_t status;  // flags and stack top
  std::uint32_t mxcsr;
  bool operator==(const FpState&) const = default;
};

// Captures the x87 control and status words and the SSE control register, so that two calls can be
// compared. In the 28-byte x87 environment the control word is at offset 0 and the status word at
// offset 4.
FpState fp_state() {
  unsigned char env[28];
  asm volatile("fnstenv %0\n\tfldenv %0" : "+m"(env)::"memory");  // fnstenv masks; fldenv undoes it
  FpState s{};
  std::memcpy(&s.control, env, 2);
  std::memcpy(&s.status, env + 4, 2);
  asm volatile("stmxcsr %0" : "=m"(s.mxcsr)::"memory");
  return s;
}

// Replaces the control word and the exception flags of the current thread. It edits a stored
// environment and loads it back, since x87 has no instruction that loads the status word by
// itself.
void load_fp_state(std::uint16_t control, std::uint16_t flags) {
  unsigned char env[28];
  asm volatile("fnstenv %0" : "=m"(env)::"memory");
  std::memcpy(env, &control, 2);
  std::uint16_t status;
  std::memcpy(&status, env + 4, 2);
  // Only the low byte, which holds the exception flags, is replaced. The stack top in the upper
  // byte must stay, or the register stack would no longer match its tags.
  status = static_cast<std::uint16_t>((status & ~0x00FFu) | flags);
  std::memcpy(env + 4, &status, 2);
  asm volatile("fldenv %0" ::"m"(env) : "memory");
}

TEST_F(NumberTextTest, ConversionsLeaveTheFpEnvironmentAsFound) {
  struct Env {
    std::uint16_t control;
    // Flags set in advance must belong to exceptions that the control word masks, as a pending
    // unmasked one would trap at a following x87 instruction. 0x1332 masks 0x0030, and 0x037F
    // masks everything.
    std::uint16_t flags;
  };
  // Default, the calculator's own (overflow, zero-divide, invalid unmasked),
  // 53-bit precision, rounding upwards, and masked flags already raised.
  static constexpr Env kEnvs[] = {
      {0x037F, 0}, {0x1332, 0}, {0x027F, 0}, {0x0B7F, 0}, {0x037F, 0x0021}, {0x1332, 0x0030},
  };
  static const char* const kTexts[] = {
      "1E4999", "1E4932", "1E-4940", "0.1", "18446744073709551617", "-0.000123", "x"};
  const std::string long_text(30000, '9');
  std::string first;
  for (const Env& env : kEnvs) {
    SCOPED_TRACE(env.control);
    std::string results;
    load_fp_state(env.control, env.flags);
    const FpState before = fp_state();
    for (const char* t : kTexts) {
      // A rejected text leaves by an exception, and the state must be restored on that path as
      // well. The word "rejected" keeps the collected results comparable between environments.
      try {
        results += bits_of(ParseFloatText(t));
      } catch (const CalcFault&) {
        results += "rejected";
      }
      EXPECT_EQ(fp_state(), before) << t;
    }
    try {
      ParseFloatText(long_text);
    } catch (const CalcFault&) {
    }
    EXPECT_EQ(fp_state(), before);
    results += FormatFloatText(ParseFloatText("1E-4000"));
    results += FormatFloatText(LDBL_MAX) + FormatFloatText(LDBL_MIN) + FormatFloatText(1.0L / 3);
    EXPECT_EQ(fp_state(), before);
    // Puts the default state back, so that neither the next round nor, after the last one, a later
    // test on this thread inherits it.
    load_fp_state(0x037F, 0);
    // Same bits whatever precision or rounding the caller had.
    if (first.empty()) first = results;
    EXPECT_EQ(results, first);
  }
}

TEST_F(NumberTextTest, ThreadsConvertIndependently) {
  auto work = [](std::uint16_t control, std::string* out) {
    load_fp_state(control, 0);
    const FpState start = fp_state();
    // Seeded from the control word, so the first and third threads produce the same texts and
    // their outputs can be compared.
    std::mt19937_64 rng(control);
    for (int k = 0; k < 2000; ++k) {
      const std::string text = std::to_string(rng() % 1000000) + "." +
                               std::to_string(rng() % 1000) + "E" +
                               std::to_string(static_cast<int>(rng() % 600) - 300);
      *out += FormatFloatText(ParseFloatText(text));
    }
    // The thread reports through its output string, which the main thread inspects after joining.
    if (!(fp_state() == start)) *out = "environment changed";
  };
  std::string a, b, reference;
  std::thread t1(work, std::uint16_t{0x1332}, &a);
  std::thread t2(work, std::uint16_t{0x0B7F}, &b);
  t1.join();
  t2.join();
  // Runs the first thread's work again with nothing beside it. Any disturbance from the concurrent
  // run shows as a difference between a and reference.
  std::thread t3(work, std::uint16_t{0x1332}, &reference);
  t3.join();
  EXPECT_EQ(a, reference);
  EXPECT_NE(a, "environment changed");
  EXPECT_NE(b, "environment changed");
}

}  // namespace
}  // namespace quorvia::calculator
