/*
 * Checks the decoding of URL-encoded form data, first for single components and then for whole
 * bodies split into name and value pairs.
 */
#include "web/form_decoding.h"

#include <gtest/gtest.h>

namespace quorvia::web {
namespace {

TEST(FormDecoding, DecodesComponents) {
  struct Case {
    std::string text, decoded;
  } cases[] = {
      {"a+b", "a b"},         {"%3C%3e%26%22%27", "<>&\"'"},
      {"%2B", "+"},           {"100%", "100%"},  // a lone % stays
      {"%zz%4", "%zz%4"},                        // malformed escapes stay literally
      {"%%41", "%A"},         {"%00x", std::string("\0x", 2)},
      {"%C3%A9", "\xC3\xA9"}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_form_component(c.text), c.decoded);
  }
}

TEST(FormDecoding, SplitsPairsInArrivalOrder) {
  // Splitting comes before decoding, so the %26 ends up as an & inside a value. Only the first =
  // divides a pair, empty pieces between & signs are dropped, and repeated names are all kept.
  EXPECT_EQ(decode_form("IWEDIT1=2&IWEDIT2=a+b%26c&&flag&x=1=2&=v&IWEDIT1=again"),
            (Submission{{"IWEDIT1", "2"},
                        {"IWEDIT2", "a b&c"},
                        {"flag", ""},
                        {"x", "1=2"},
                        {"", "v"},
                        {"IWEDIT1", "again"}}));
  EXPECT_TRUE(decode_form("").empty());
  EXPECT_TRUE(decode_form("&&&").empty());
}

}  // namespace
}  // namespace quorvia::web
