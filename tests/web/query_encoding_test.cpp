/*
 * Checks append_query, which adds a query to a URL already begun, against a table of inputs and
 * the exact text expected after "/x?".
 */
#include "web/query_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvia::web {
namespace {

// A percent sign passes through even where no hex digits follow, as in %zz. The control bytes need
// an explicit length because the first is NUL.
TEST(AppendQuery, EncodesWhatAQueryCannotHoldAndKeepsTheRest) {
  struct Case {
    std::string_view query, expected;
  } const cases[] = {
      {"", ""},
      {"a=1&b=2", "a=1&b=2"},
      {"100%25 %zz", "100%25%20%zz"},
      {"\"#<>\\^`{|}", "%22%23%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string_view("\x00\x1f\x7f", 3), "%00%1F%7F"},
      {"\xc3\xa9", "%C3%A9"},
      {"!$'()*+,-./:;=?@[]_~", "!$'()*+,-./:;=?@[]_~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    std::string url = "/x?";
    append_query(url, c.query);
    EXPECT_EQ(url, "/x?" + std::string(c.expected));
  }
}

}  // namespace
}  // namespace quorvia::web
