#pragma once

// Integer field texts and what they read as (nullopt: not an integer), for
// the web layer's reader and, against the same table, the calculator's.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvia::web::testing {

struct IntTextCase {
  std::string text;
  std::optional<std::int32_t> value;
};

inline const IntTextCase kIntTextCases[] = {
    {"0", 0},
    {"-0", 0},
    {"  42", 42},
    {"042", 42},
    {"+7", 7},
    {"-2147483648", INT32_MIN},
    {"2147483647", INT32_MAX},
    {"0000000000000000000000000000002147483647", INT32_MAX},
    {"2147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"$FFFFFFFF", -1},
    {"$80000000", INT32_MIN},
    {"-$80000000", INT32_MIN},
    {"-$10", -16},
    {"0x10", 16},
    {"X1f", 31},
    {"x000000001", 1},  // leading zeros are free
    {"0x00000000000000000000ffffffff", -1},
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
    {"12a", std::nullopt},
    {std::string("12\0junk", 7), 12},  // the text ends at its first NUL
    {std::string("\0"
                 "12",
                 3),
     std::nullopt},
};

}  // namespace quorvia::web::testing
