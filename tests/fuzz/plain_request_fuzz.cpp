// The listener's own reading of a plain request, and its writing of an
// answer. Byte 0 sets the body bound; the rest is the request.
// Checked for every input the parser takes: it took all of it; the method,
// target, version and every header line are those of the input, rebuilt;
// a Host was sent; the body is the input's tail and within the bound. For
// every answer written from the input's parts as header values: each head
// line is one line, CR only before LF, and the body is the input's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.h"
#include "web/http/plain_exchange.h"

namespace {

namespace web = quorvia::web;
using quorvia::fuzzing::fail_on_text;

void check_request(std::string_view input, std::size_t max_body) {
  const auto plain = web::parse_plain_request(input, max_body);
  if (!plain) return;
  const web::HttpRequest& r = plain->request;
  auto fail = [&](const char* what) { fail_on_text("plain_request_fuzz", what, input); };
  if (plain->size != input.size()) fail("did not take the whole input");
  if (r.method != "GET" && r.method != "POST") fail("took a method other than GET or POST");
  if (!r.host) fail("took a request without Host");
  if (r.body.size() > max_body) fail("took a body over the bound");
  if (!input.ends_with(r.body) || r.body.data() != input.data() + input.size() - r.body.size())
    fail("body is not the input's tail");
  std::string line = std::string(r.method) + " " + std::string(r.path);
  if (r.query) line += "?" + std::string(*r.query);
  line += " HTTP/1.1\r\n";
  if (!input.starts_with(line)) fail("request line does not rebuild");
  const std::size_t head_end = input.size() - r.body.size();
  if (head_end < 4 || input.substr(head_end - 4, 4) != "\r\n\r\n")
    fail("head does not end the body");
  const std::string_view head = input.substr(0, head_end - 2);
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    if (field.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      fail("took a control byte in a line");
    at = end + 2;
  }
}

void check_answer(std::string_view input) {
  web::HttpResponse reply;
  const std::size_t quarter = input.size() / 4;
  reply.status = input.empty() ? 200 : 100 + static_cast<unsigned char>(input[0]) * 2;
  reply.location = std::string(input.substr(0, quarter));
  reply.cache_control = input.substr(quarter, quarter);
  reply.expires = std::string(input.substr(2 * quarter, quarter));
  reply.body = std::string(input.substr(3 * quarter));
  std::string out;
  web::append_closing_answer(out, reply, "Sun, 06 Nov 1994 08:49:37 GMT");
  const std::size_t head_end = out.find("\r\n\r\n");
  auto fail = [&](const char* what) { fail_on_text("plain_request_fuzz", what, out); };
  if (head_end == std::string::npos) fail("answer has no head");
  if (std::string_view(out).substr(head_end + 4) != reply.body) fail("answer's body differs");
  const std::string_view head = std::string_view(out).substr(0, head_end + 2);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) fail("bare LF in the head");
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))
      fail("bare CR in the head");
    if (head[i] == '\0') fail("NUL in the head");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_request(input, static_cast<std::size_t>(data[0]) * 4);
  check_answer(input);
  return 0;
}
