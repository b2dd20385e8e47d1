// answer_batch_line on arbitrary bytes.
//
// Every answer is one line: it starts with ok, quiet, fault or error, has
// exactly the TABs that separate its parts, no raw CR, LF, NUL or byte of
// 0x80 and above, and each %HH is upper-case and stands for a byte that had
// to be escaped. The press line is also read here independently; when it is
// well formed the answer must be the named operation run on the decoded
// fields, encoded back, and when it is not the answer must be an error.
// percent_encode and percent_decode must invert each other on any bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calculator/batch_protocol.h"
#include "calculator/calc_fault.h"
#include "calculator/number_text.h"
#include "calculator/operations.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace calc = quorvia::calculator;
namespace fuzzing = quorvia::fuzzing;
using fuzzing::hex_value;

[[noreturn]] void fail(const char* what, std::string_view line, std::string_view answer) {
  std::fprintf(stderr, "batch_protocol_fuzz: %s\n  line:   '", what);
  fuzzing::write_escaped(line);
  std::fprintf(stderr, "'\n  answer: '");
  fuzzing::write_escaped(answer);
  std::fprintf(stderr, "'\n");
  std::abort();
}

std::vector<std::string_view> split_tabs(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\t') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool must_escape(unsigned char c) {
  return c == '%' || c == '\t' || c == '\r' || c == '\n' || c == '\0' || c >= 0x80;
}

// A field of a press line: %HH in either case, raw TAB, CR, LF, NUL refused.
std::optional<std::string> decode_field(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (must_escape(c)) {
      fuzzing::append_percent_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The answer's shape alone, whatever the line was.
void check_shape(std::string_view line, std::string_view answer) {
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(answer[i]);
    if (c == '\r' || c == '\n' || c == '\0' || c >= 0x80)
      fail("raw CR, LF, NUL or high byte", line, answer);
    if (c != '%') continue;
    if (i + 2 >= answer.size()) fail("truncated escape", line, answer);
    const char hi = answer[i + 1];
    const char lo = answer[i + 2];
    const bool upper_hex = hex_value(hi) >= 0 && hex_value(lo) >= 0 && !(hi >= 'a' && hi <= 'f') &&
                           !(lo >= 'a' && lo <= 'f');
    if (!upper_hex) fail("escape is not %HH in upper case", line, answer);
    if (!must_escape(static_cast<unsigned char>(hex_value(hi) * 16 + hex_value(lo)))) {
      fail("escaped a byte that needs no escape", line, answer);
    }
    i += 2;
  }
  const std::vector<std::string_view> parts = split_tabs(answer);
  const std::string_view word = parts[0];
  const std::size_t expected_parts = word == "ok" || word == "quiet" ? 4
                                     : word == "fault"               ? 3
                                     : word == "error"               ? 2
                                                                     : 0;
  if (expected_parts == 0) fail("answer starts with no known word", line, answer);
  if (parts.size() != expected_parts) fail("answer has the wrong number of TABs", line, answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const std::string encoded = calc::percent_encode(line);
  if (encoded != encode(line)) fail("PercentEncode escapes the wrong bytes", line, encoded);
  const std::optional<std::string> decoded = calc::percent_decode(encoded);
  if (!decoded || *decoded != line)
    fail("PercentDecode does not invert PercentEncode", line, encoded);
  if (calc::percent_decode(line) != decode_field(line)) fail("PercentDecode disagrees", line, "");

  calc::set_decimal_separator(size > 0 && data[0] % 2 == 1 ? ',' : '.');
  const std::string answer = calc::answer_batch_line(line);
  check_shape(line, answer);

  // The same press, run here on the decoded fields.
  const std::vector<std::string_view> parts = split_tabs(line);
  std::string expected = "error";
  const calc::Operation* op = parts.size() == 4 ? calc::find_operation(parts[0]) : nullptr;
  std::array<std::optional<std::string>, 3> fields;
  if (op != nullptr) {
    for (std::size_t i = 0; i < 3; ++i) fields[i] = decode_field(parts[i + 1]);
  }
  const bool well_formed = op != nullptr && fields[0] && fields[1] && fields[2];
  if (well_formed) {
    calc::PlainFields f(*fields[0], *fields[1], *fields[2]);
    try {
      const calc::Outcome outcome = op->run(f);
      expected = outcome == calc::Outcome::Quiet ? "quiet" : "ok";
      for (calc::Field field : {calc::Field::Edit1, calc::Field::Edit2, calc::Field::Edit3}) {
        expected += '\t' + encode(f.text(field));
      }
      if (outcome == calc::Outcome::Quiet &&
          (f.text(calc::Field::Edit1) != *fields[0] || f.text(calc::Field::Edit2) != *fields[1] ||
           f.text(calc::Field::Edit3) != *fields[2])) {
        fail("a quiet press changed a field", line, answer);
      }
    } catch (const calc::CalcFault& fault) {
      expected = "fault\t" + std::string(calc::fault_kind_name(fault.kind())) + '\t' +
                 encode(fault.message());
    }
    if (answer != expected) fail("answer is not the operation's outcome", line, answer);
  } else if (answer.rfind("error\t", 0) != 0) {
    fail("a malformed line got no error", line, answer);
  }
  calc::set_decimal_separator('.');
  return 0;
}
