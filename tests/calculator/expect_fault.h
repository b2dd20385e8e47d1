#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "calculator/calc_fault.h"

namespace quorvia::calculator {

// fn() must throw a CalcFault of this kind whose message is exactly
// `message`; what() is the same text up to its first NUL.
template <typename Fn>
void expect_fault(Fn&& fn, FaultKind kind, std::string_view message) {
  try {
    fn();
    ADD_FAILURE() << "no fault, expected: " << message;
  } catch (const CalcFault& f) {
    EXPECT_EQ(f.kind(), kind);
    EXPECT_EQ(f.message(), message);
    EXPECT_EQ(std::string_view(f.what()), message.substr(0, message.find('\0')));
  }
}

}  // namespace quorvia::calculator
