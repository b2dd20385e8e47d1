// The web layer reads tracks as the application reads its integer fields,
// with a reader of its own (web/ depends on no calculator): both on one table.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "calculator/calc_fault.h"
#include "calculator/number_text.h"
#include "tests/web/int_text_cases.h"
#include "web/int_text.h"

namespace quorvia {
namespace {

std::optional<std::int32_t> parse_int_text(std::string_view text) {
  try {
    return calculator::ParseIntText(text);
  } catch (const calculator::CalcFault&) {
    return std::nullopt;
  }
}

TEST(IntTextAgreement, ReadIntTextReadsAsParseIntText) {
  for (const web::testing::IntTextCase& c : web::testing::kIntTextCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_int_text(c.text), c.value);
    EXPECT_EQ(web::read_int_text(c.text), parse_int_text(c.text));
  }
}

}  // namespace
}  // namespace quorvia
