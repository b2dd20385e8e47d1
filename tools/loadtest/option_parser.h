#pragma once

// The command line of quorvia-load and quorvia-hostile: each option declared
// once with where its value goes and what it accepts, so that both tools
// read numbers, words and flags by the same rules and say so in the same
// words.
//
//   OptionParser p;
//   p.integer("--port", o.port, 1, 65535);
//   p.seconds("--timeout", o.timeout, 600);
//   p.parse(argc, argv);  // "--port 0": UsageError
//                         // "--port needs an integer from 1 to 65535, not \"0\""

#include <concepts>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::loadtest {

struct Usage {
  std::string_view program;  // "quorvia-load"
  std::string_view text;     // printed after the message, ends with a newline
};

// Prints "<program>: <message>" and the usage text to stderr, then exits with 2.
[[noreturn]] void usage_exit(const Usage& usage, const std::string& message);

// A command line the tool cannot take; the message names the argument.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Option names are kept as views: pass literals. An option given twice takes
// its last value; each value is checked as it is read, in argument order.
class OptionParser {
 public:
  // Present or not: "--check".
  void flag(std::string_view name, bool& target);

  // Any text, taken as it is; with `valid`, one it refuses gives
  // "<name> needs <need>".
  void text(std::string_view name, std::string& target, bool (*valid)(std::string_view) = nullptr,
            std::string_view need = {});

  // Decimal digits with an optional "-", all of them, within [lo, hi]: "8080".
  // Not "80.5", "+80", " 80" or "0x1F90".
  template <std::integral T>
  void integer(std::string_view name, T& target, long long lo, long long hi) {
    add(name, [&target, name, lo, hi](std::string_view value) {
      target = static_cast<T>(read_integer(name, value, lo, hi));
    });
  }

  // What strtod reads from the whole value, within [lo, hi]: "2.5", "1e3";
  // never NaN.
  void number(std::string_view name, double& target, double lo, double hi);

  // Like number(), above 0 and at most `hi`.
  void seconds(std::string_view name, double& target, double hi);

  // One of `words`, spelled exactly: "--mode is press, get or start, not \"x\"".
  template <typename T>
  void choice(std::string_view name, T& target,
              std::initializer_list<std::pair<std::string_view, T>> words) {
    std::vector<std::pair<std::string_view, T>> table(words);
    add(name, [&target, name, table](std::string_view value) {
      std::vector<std::string_view> spelled;
      for (const auto& [word, meaning] : table) {
        if (word == value) {
          target = meaning;
          return;
        }
        spelled.push_back(word);
      }
      throw UsageError(choice_error(name, spelled, value));
    });
  }

  // "--help" and "-h": a UsageError with `what`, so that the usage follows.
  void help(std::string_view what);

  // Reads argv[1] .. argv[argc - 1]. Throws UsageError for an unknown
  // argument, an option without its value, or a value it does not accept.
  void parse(int argc, const char* const* argv);

  // Whether `name` appeared in the arguments that parse() read.
  bool given(std::string_view name) const;

 private:
  struct Option {
    std::string_view name;
    bool takes_value;
    std::function<void(std::string_view)> take;
  };

  void add(std::string_view name, std::function<void(std::string_view)> take,
           bool takes_value = true);
  static long long read_integer(std::string_view name, std::string_view value, long long lo,
                                long long hi);
  static std::string choice_error(std::string_view name, const std::vector<std::string_view>& words,
                                  std::string_view value);

  std::vector<Option> options_;
  std::vector<std::string_view> given_;
};

}  // namespace quorvia::loadtest
