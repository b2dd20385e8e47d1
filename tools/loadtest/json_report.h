#pragma once

// One JSON object per run, for scripts that read a tool's figures: members
// in the order they were added, numbers as numbers, texts escaped.
//
//   JsonObject o;
//   o.count("requests", 12).number("rps", 2.5).text("mode", "press");
//   o.str();  // {"requests":12,"rps":2.5,"mode":"press"}

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvia::loadtest {

class JsonObject {
 public:
  JsonObject& count(std::string_view key, std::uint64_t value);
  // A value that is not finite is written as null.
  JsonObject& number(std::string_view key, double value);
  JsonObject& flag(std::string_view key, bool value);
  // Control characters and bytes that are not UTF-8 come out as \u00XX, so
  // that any bytes a server sent stay readable.
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& object(std::string_view key, const JsonObject& value);

  std::string str() const { return "{" + members_ + "}"; }

 private:
  JsonObject& member(std::string_view key, const std::string& value);

  std::string members_;
};

// `value` as a JSON string, quotes included.
std::string json_string(std::string_view value);

}  // namespace quorvia::loadtest
