#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::web {

// Decoded fields of a form submission in arrival order (names as sent, values
// as raw bytes).
using Submission = std::vector<std::pair<std::string, std::string>>;

// One application/x-www-form-urlencoded component: "+" is a blank and "%HH"
// (either letter case) the byte HH. A "%" not followed by two hexadecimal
// digits is kept literally, so "100%" and "%zz" come through as typed.
std::string decode_form_component(std::string_view text);

// An application/x-www-form-urlencoded body, in arrival order: pairs split
// at "&", name and value at the first "="; a pair without "=" has an empty
// value; empty pairs are skipped. "IWEDIT1=2&IWEDIT2=a+b%26c" ->
// {"IWEDIT1","2"}, {"IWEDIT2","a b&c"}.
Submission decode_form(std::string_view body);

}  // namespace quorvia::web
