#pragma once

#include <string>
#include <string_view>

namespace quorvia::web {

// Appends a query text as it may stand in a URL and in a header line: blanks,
// controls, bytes from 0x80 and the characters a query cannot hold
// (" # < > \ ^ ` { | }) become %HH with upper-case digits; everything else,
// "%" included, is carried as it came. "a=1 b|%41" -> "a=1%20b%7C%41".
void append_query(std::string& url, std::string_view query);

}  // namespace quorvia::web
