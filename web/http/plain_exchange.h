#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/http_message.h"

namespace quorvia::web {

// A request that a listener thread may answer itself, without its daemon,
// on a connection closed after the answer: all of it has arrived, and it
// holds nothing whose reading the daemon could take differently. GET or
// POST over HTTP/1.1; a target of plain bytes whose path has no escapes;
// CRLF lines; header values of printable bytes alone; one Host; at most
// one each of User-Agent and Content-Length (digits alone, at most
// max_body); no Transfer-Encoding or Expect; no byte after its body. Any
// other request is the daemon's, which answers or refuses it as ever.
struct PlainRequest {
  HttpRequest request;   // its views point into the parsed bytes
  std::size_t size = 0;  // head and body
};

std::optional<PlainRequest> parse_plain_request(std::string_view bytes,
                                                std::size_t max_body) noexcept;

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", written into `text`.
std::string_view http_date(std::time_t when, char (&text)[32]) noexcept;

// Appends `reply` as the daemon sends it on a connection it then closes:
// the same status line, headers in the same order and body. Throws
// std::bad_alloc.
void append_closing_answer(std::string& out, const HttpResponse& reply, std::string_view date);

}  // namespace quorvia::web
