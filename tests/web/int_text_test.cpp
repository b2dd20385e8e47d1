#include "web/int_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvia::web {
namespace {

TEST(ReadIntText, ReadsLikeAnIntegerField) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"0", 0},
      {"  42", 42},
      {"+7", 7},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"-$80000000", INT32_MIN},
      {"0x10", 16},
      {"X1f", 31},
      {"x000000001", 1},  // leading zeros are free
      {"$100000000", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"- 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"+-1", std::nullopt},
      {"1e3", std::nullopt},
      {"$G", std::nullopt},
      {std::string("12\0junk", 7), 12},  // the text ends at its first NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_int_text(c.text), c.value);
  }
}

}  // namespace
}  // namespace quorvia::web
