/*
 * Checks read_int_text against the shared table of field texts, including those expected to give
 * no value.
 */
#include "web/int_text.h"

#include <gtest/gtest.h>

#include "tests/web/int_text_cases.h"

namespace quorvia::web {
namespace {

TEST(ReadIntText, ReadsLikeAnIntegerField) {
  for (const testing::IntTextCase& c : testing::kIntTextCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_int_text(c.text), c.value);
  }
}

}  // namespace
}  // namespace quorvia::web
