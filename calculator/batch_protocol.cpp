/*
 * Turns one press line into one answer line and keeps nothing between calls. answer_batch_line
 * splits the line at its tabs, looks up the operation, decodes the three fields, runs the
 * operation on a PlainFields and encodes what it left there. Splitting has to come before
 * decoding, or a tab written as %09 inside a field would count as a separator. A malformed line
 * leaves with an error answer before any operation runs.
 */
#include "calculator/batch_protocol.h"

#include <cstddef>

#include "calculator/calc_fault.h"

namespace quorvia::calculator {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Takes unsigned char because plain char may be signed, and a byte such as 0xC3 would then be
// negative and fail the 0x80 test.
bool must_escape(unsigned char c) {
  return c == '%' || c == '\t' || c == '\r' || c == '\n' || c == '\0' || c >= 0x80;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_encoded(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (must_escape(c)) {
      // The high four bits come first: a tab, 0x09, gives digits 0 and 9, hence "%09".
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string error(std::string_view text) {
  std::string out = "error\t";
  out += text;
  return out;
}

std::string fields_answer(std::string_view status, const PlainFields& f) {
  std::string out(status);
  for (const Field field : {Field::Edit1, Field::Edit2, Field::Edit3}) {
    out += '\t';
    append_encoded(out, f.text(field));
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_encoded(out, bytes);
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // The count includes the "%" itself, so a text ending in "%2" has 2 left and is refused
      // before text[i + 2] is read.
      if (text.size() - i < 3) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '\t' || c == '\r' || c == '\n' || c == '\0') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

std::string answer_batch_line(std::string_view line) {
  constexpr std::string_view kShapeError = "expected CAPTION and three fields separated by 3 tabs";
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the line closes the final part: "Pi"
  // followed by three tabs gives four parts, the last three empty.
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '\t') {
      // Tested before storing, so a fourth tab is reported and never writes past the array.
      if (count == parts.size()) return error(kShapeError);
      parts[count++] = line.substr(start, i - start);
      start = i + 1;
    }
  }
  if (count != parts.size()) return error(kShapeError);

  const Operation* op = find_operation(parts[0]);
  if (op == nullptr) {
    // Echo only the start: a stray multi-megabyte line needs no copy back.
    constexpr std::size_t kEchoLimit = 40;
    std::string text = "unknown caption '";
    // Cut first and encoded afterwards, so no escape is split; 40 bytes can grow to at most 120
    // characters.
    append_encoded(text, parts[0].substr(0, kEchoLimit));
    text += parts[0].size() > kEchoLimit ? "'..." : "'";
    return error(text);
  }

  std::array<FieldText, 3> texts;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    std::optional<std::string> decoded = percent_decode(parts[k + 1]);
    if (!decoded) {
      std::string text = "field ";
      text += static_cast<char>('1' + k);
      text += ": bad percent escape, or a raw CR or NUL";
      return error(text);
    }
    texts[k] = std::move(*decoded);
  }

  PlainFields fields(std::move(texts[0]), std::move(texts[1]), std::move(texts[2]));
  try {
    const Outcome outcome = op->run(fields);
    return fields_answer(outcome == Outcome::Quiet ? "quiet" : "ok", fields);
  } catch (const CalcFault& fault) {
    std::string out = "fault\t";
    out += fault_kind_name(fault.kind());
    out += '\t';
    append_encoded(out, fault.message());
    return out;
  }
}

}  // namespace quorvia::calculator
