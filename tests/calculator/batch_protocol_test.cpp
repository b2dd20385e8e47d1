/*
 * Pins down the tab-separated batch protocol, first its percent coding and then whole request
 * lines against whole answer lines. A request is a caption and three fields, and the answer opens
 * with ok, quiet, fault or error. The ok and quiet answers carry the fields back re-encoded, so
 * the expected text can differ from the input in its escapes. Tables of requests go through
 * expect_answers. The decimal separator is process-wide state, so a test that changes it has to
 * put the point back.
 */
#include "calculator/batch_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "calculator/number_text.h"

namespace quorvia::calculator {
namespace {

using namespace std::string_literals;

TEST(PercentEncoding, EscapesExactlyTheReservedBytes) {
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode("a b+c/1.5E-3'\"\x01\x7F"), "a b+c/1.5E-3'\"\x01\x7F");
  // Only the percent sign, tab, CR, LF, NUL and bytes from 0x80 up are escaped; 0x01 and 0x7F
  // above stay raw.
  EXPECT_EQ(percent_encode("%\t\r\n"s + '\0'), "%25%09%0D%0A%00");
  EXPECT_EQ(percent_encode("\x80\xC3\xA9\xFF"), "%80%C3%A9%FF");
}

TEST(PercentEncoding, DecodesEitherCaseAndRejectsBadEscapes) {
  EXPECT_EQ(percent_decode(""), "");
  EXPECT_EQ(percent_decode("abc"), "abc");
  // Decoding is a single pass: %2525 becomes %25 and is not decoded again to a bare percent sign.
  EXPECT_EQ(percent_decode("%41%6a%6A%c3%A9%25%2525"), "Ajj\xC3\xA9%%25");
  EXPECT_EQ(percent_decode("%00%09"), "\0\t"s);
  EXPECT_EQ(percent_decode("\xC3\xA9"), "\xC3\xA9");  // raw high bytes are fine on input
  // '% 1' and '%-1' catch a strtol-style hex parse, which would accept the blank or the sign.
  for (std::string_view bad :
       {"%", "%4", "a%", "%G0", "%0G", "% 1", "%-1", "a\tb", "a\rb", "a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(percent_decode(bad), std::nullopt);
  }
  // NUL is tested outside the loop because a string_view made from a plain literal would end at
  // it.
  EXPECT_EQ(percent_decode("1\0"s), std::nullopt);
}

TEST(PercentEncoding, RoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
}

struct LineCase {
  std::string line;
  std::string answer;
};

void expect_answers(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    // Encoded so that tabs, CR and NUL in a failing line stay visible in the trace.
    SCOPED_TRACE(percent_encode(c.line));
    EXPECT_EQ(answer_batch_line(c.line), c.answer);
  }
}

// Sum wraps to 32 bits: 1 to 100000 adds up to 5000050000, and less 4294967296 that is 705082704.
TEST(AnswerBatchLine, AnswersPresses) {
  expect_answers({
      {"+\t2\t3\t", "ok\t2\t3\t5"},
      {"+\t2\t3\told", "ok\t2\t3\t5"},
      {"/\t1\t3\t", "ok\t1\t3\t0.333333333333333"},
      {"Sum\t1\t100000\t", "ok\t1\t100000\t705082704"},
      {"Pi\tabc\t\t", "ok\tabc\t\t3.14159265358979"},
      {"Clear\t1\t2\t3", "ok\t\t\t"},
      {"Fact\t170\t\t", "ok\t170\t\t7.25741561530799E306"},
      // Escaped input, answered with upper-case escapes of what must be.
      {"Pi\t%25\t%c3%a9\t%09", "ok\t%25\t%C3%A9\t3.14159265358979"},
      {"+\t%31%2E5\t1\t", "ok\t1.5\t1\t2.5"},
      // Conversions stop at a NUL; the field keeps what follows.
      {"+\t12%00abc\t1\t", "ok\t12%00abc\t1\t13"},
      {"/\t0\tabc\tkept", "quiet\t0\tabc\tkept"},
      {"/\t1\t1E-16\t%0A", "quiet\t1\t1E-16\t%0A"},
  });
}

// Sum with x and y names 'y', so the second field is converted before the first. Mod of
// -2147483648 by -1 faults because the quotient 2147483648 does not fit 32 bits.
TEST(AnswerBatchLine, AnswersFaultsWithKindAndEncodedMessage) {
  expect_answers({
      {"Ln\t0\t\t", "fault\tEZeroDivide\tFloating point division by zero"},
      {"Sqrt\t-4\t\t", "fault\tEInvalidOp\tInvalid floating point operation"},
      {"Exp\t20000\t\t", "fault\tEOverflow\tFloating point overflow"},
      {"Div\t1\t0\t", "fault\tEDivByZero\tDivision by zero"},
      {"Mod\t-2147483648\t-1\t", "fault\tEIntOverflow\tInteger overflow"},
      {"+\t\t1\t", "fault\tEConvertError\t'' is not a valid floating point value"},
      {"Sum\tx\ty\t", "fault\tEConvertError\t'y' is not a valid integer value"},
      {"+\t%25%09%FF\t1\t",
       "fault\tEConvertError\t'%25%09%FF' is not a valid floating point value"},
  });
}

// Captions are matched undecoded, so %2B is not '+', and its own percent sign is escaped in the
// message. Long captions are cut to 40 characters.
TEST(AnswerBatchLine, RejectsMalformedLines) {
  const std::string tabs = "error\texpected CAPTION and three fields separated by 3 tabs";
  const auto field = [](char k) {
    return "error\tfield "s + k + ": bad percent escape, or a raw CR or NUL";
  };
  expect_answers({
      {"", tabs},
      {"Pi", tabs},
      {"+\t1\t2", tabs},
      {"+\t1\t2\t3\t", tabs},
      {"+\t1\t2\t3\t4", tabs},
      {"sqrt\t2\t\t", "error\tunknown caption 'sqrt'"},
      {"%2B\t1\t2\t", "error\tunknown caption '%252B'"},
      {" +\t1\t2\t", "error\tunknown caption ' +'"},
      {"\xFF\r\t1\t2\t", "error\tunknown caption '%FF%0D'"},
      {std::string(100, 'x') + "\t\t\t",
       "error\tunknown caption '" + std::string(40, 'x') + "'..."},
      {"+\t1%\t2\t", field('1')},
      {"+\t1\t%G1\t", field('2')},
      {"+\t1\t2\t%", field('3')},
      // CRLF line ends leave a raw CR in the last field: CR must be escaped.
      {"+\t1\t2\t\r", field('3')},
      {"+\t1\r\t2\t", field('1')},
      {"+\t1\0\t2\t"s, field('1')},
  });
}

TEST(AnswerBatchLine, UsesTheProcessSeparator) {
  set_decimal_separator(',');
  EXPECT_EQ(answer_batch_line("+\t1,5\t1\t"), "ok\t1,5\t1\t2,5");
  EXPECT_EQ(answer_batch_line("+\t1.5\t1\t"),
            "fault\tEConvertError\t'1.5' is not a valid floating point value");
  // EXPECT rather than ASSERT above means a mismatch still reaches this reset.
  set_decimal_separator('.');
  EXPECT_EQ(answer_batch_line("+\t1.5\t1\t"), "ok\t1.5\t1\t2.5");
}

TEST(AnswerBatchLine, HugeFieldsCostTheirOwnSizeOnly) {
  // A million zeros and a 1 still convert to 1, and the field is echoed at full length.
  const std::string digits = std::string(1 << 20, '0') + "1";
  EXPECT_EQ(answer_batch_line("+\t" + digits + "\t1\t"), "ok\t" + digits + "\t1\t2");
  const std::string junk(1 << 20, 'x');
  EXPECT_EQ(answer_batch_line("Sqrt\t" + junk + "\t\t"),
            "fault\tEConvertError\t'" + junk + "' is not a valid floating point value");
}

}  // namespace
}  // namespace quorvia::calculator
