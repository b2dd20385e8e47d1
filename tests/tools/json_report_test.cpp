#include "tools/loadtest/json_report.h"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

namespace quorvia::loadtest {
namespace {

TEST(JsonReport, WritesMembersInOrderWithNestedObjects) {
  JsonObject inner;
  inner.count("page", 3);
  JsonObject o;
  o.count("requests", 12)
      .number("rps", 2.5)
      .flag("check", true)
      .text("mode", "press")
      .object("answers", inner)
      .number("nan", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(o.str(), R"({"requests":12,"rps":2.5,"check":true,"mode":"press","answers":{"page":3},)"
                     R"("nan":null})");
  EXPECT_EQ(JsonObject().str(), "{}");
}

// A mismatch or a server's reply can hold any bytes; the object must stay
// valid JSON whatever they are.
TEST(JsonReport, EscapesEveryByteThatWouldBreakAString) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  constexpr Case kCases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\r\n\t", R"("line\u000d\u000a\u0009")"},
      {std::string_view("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 kept
      {"\xff\xc3", R"("\u00ff\u00c3")"},  // not UTF-8: a stray byte, a cut sequence
      {"\xc0\xaf", R"("\u00c0\u00af")"},  // an overlong form
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(json_string(c.in), c.out);
  }
}

}  // namespace
}  // namespace quorvia::loadtest
