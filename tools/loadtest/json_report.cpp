/*
 * Builds a JSON object as text, one member at a time. The typed adders turn their value into JSON
 * and pass it to member, which appends it to members_; str() then adds the braces. Each adder
 * returns the object, so calls can be chained. Keys are not checked for duplicates.
 */
#include "tools/loadtest/json_report.h"

#include <cmath>
#include <cstdio>

namespace quorvia::loadtest {

namespace {

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  if (lead >= 0xE0 && lead <= 0xEF) n = 3;
  if (lead >= 0xF0 && lead <= 0xF4) n = 4;
  // The length test comes before the loop reads ahead: a lone C3 as the last byte needs two bytes,
  // has one, and gives 0.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string json_string(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (std::size_t n = c >= 0x80 ? utf8_length(value, i) : 0; n != 0) {
      out.append(value.substr(i, n));
      i += n;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    }
  }
  return out + "\"";
}

// The value goes in unescaped, so it must already be JSON; only the key is quoted here.
JsonObject& JsonObject::member(std::string_view key, const std::string& value) {
  if (!members_.empty()) members_ += ',';
  members_ += json_string(key) + ":" + value;
  return *this;
}

JsonObject& JsonObject::count(std::string_view key, std::uint64_t value) {
  return member(key, std::to_string(value));
}

JsonObject& JsonObject::number(std::string_view key, double value) {
  // JSON has no way to write NaN or infinity.
  if (!std::isfinite(value)) return member(key, "null");
  char text[32];
  // Ten significant digits: 2.5 stays 2.5, and a third becomes 0.3333333333.
  std::snprintf(text, sizeof text, "%.10g", value);
  return member(key, text);
}

JsonObject& JsonObject::flag(std::string_view key, bool value) {
  return member(key, value ? "true" : "false");
}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) {
  return member(key, json_string(value));
}

JsonObject& JsonObject::object(std::string_view key, const JsonObject& value) {
  // Copies the nested object's text as it is now; members added to it later do not appear here.
  return member(key, value.str());
}

}  // namespace quorvia::loadtest
