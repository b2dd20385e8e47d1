/*
 * Turns a command line into assignments by way of a table of closures. Each declaring call stores
 * a name with a function that checks a value and writes it to the caller's variable; parse() then
 * walks the arguments and runs the matching function. Declarations therefore come before parse(),
 * and the variables must still exist when it runs, since they are held by reference. A refusal
 * leaves as a UsageError, with the values of earlier arguments already written.
 */
#include "tools/loadtest/option_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace quorvia::loadtest {
namespace {

// The shortest plain decimal that reads back as `v`: 3600, not 3600.000000
// or 3.6e+03.
std::string shortest(double v) {
  char text[32];
  // Fixed notation can outgrow the buffer: 1e40 needs 41 characters, so ec is set and
  // std::to_string takes over, with its six decimals.
  auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(text, end) : std::to_string(v);
}

// What strtod reads from the whole of `value` (NaN and infinities included),
// nullopt when the value is empty or has more.
std::optional<double> whole_number(std::string_view value) {
  // strtod needs the terminating NUL that a view does not promise.
  std::string text(value);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The empty test is needed because strtod leaves `end` at the terminating NUL of an empty text,
  // as if all had been read. For "2.5s" it stops at the "s", which refuses the value.
  if (text.empty() || *end != '\0') return std::nullopt;
  return v;
}

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

}  // namespace

void usage_exit(const Usage& usage, const std::string& message) {
  // The views may lack a terminating NUL, so their length goes in as the precision, which printf
  // takes as an int.
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(usage.program.size()), usage.program.data(),
               message.c_str());
  std::fprintf(stderr, "%.*s", static_cast<int>(usage.text.size()), usage.text.data());
  std::exit(2);
}

void OptionParser::flag(std::string_view name, bool& target) {
  add(
      name, [&target](std::string_view) { target = true; }, false);
}

void OptionParser::text(std::string_view name, std::string& target, bool (*valid)(std::string_view),
                        std::string_view need) {
  add(name, [&target, name, valid, need](std::string_view value) {
    if (valid && !valid(value)) throw UsageError(std::string(name) + " needs " + std::string(need));
    target = value;
  });
}

void OptionParser::number(std::string_view name, double& target, double lo, double hi) {
  add(name, [&target, name, lo, hi](std::string_view value) {
    std::optional<double> v = whole_number(value);
    // Written as !(v >= lo) because every comparison with NaN is false: `v < lo` would let NaN
    // through.
    if (!v || !(*v >= lo) || *v > hi) {
      throw UsageError(std::string(name) + " needs a number from " + shortest(lo) + " to " +
                       shortest(hi) + ", not " + quoted(value));
    }
    target = *v;
  });
}

void OptionParser::seconds(std::string_view name, double& target, double hi) {
  add(name, [&target, name, hi](std::string_view value) {
    std::optional<double> v = whole_number(value);
    if (!v || !(*v > 0) || *v > hi) {
      throw UsageError(std::string(name) + " needs seconds above 0 and at most " + shortest(hi) +
                       ", not " + quoted(value));
    }
    target = *v;
  });
}

void OptionParser::help(std::string_view what) {
  for (std::string_view name : {std::string_view("--help"), std::string_view("-h")}) {
    // Help is an option whose function throws, so parsing stops there: "--help --bogus" gives
    // `what`, "--bogus --help" the unknown argument.
    add(
        name, [what](std::string_view) -> void { throw UsageError(std::string(what)); }, false);
  }
}

void OptionParser::parse(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto option = std::find_if(options_.begin(), options_.end(),
                               [arg](const Option& o) { return o.name == arg; });
    if (option == options_.end()) throw UsageError("unknown argument " + quoted(arg));
    // Recorded before the value is checked, and as the declared name rather than the argv text.
    given_.push_back(option->name);
    if (!option->takes_value) {
      option->take({});
    } else if (i + 1 >= argc) {
      throw UsageError(std::string(arg) + " needs a value");
    } else {
      // The next argument is the value whatever it looks like, so "-5" can reach a number option,
      // and a following option name is taken as a value too.
      option->take(argv[++i]);
    }
  }
}

bool OptionParser::given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

void OptionParser::add(std::string_view name, std::function<void(std::string_view)> take,
                       bool takes_value) {
  options_.push_back(Option{name, takes_value, std::move(take)});
}

long long OptionParser::read_integer(std::string_view name, std::string_view value, long long lo,
                                     long long hi) {
  long long v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // from_chars reports overflow and a missing number through ec, and leaves `end` at the first
  // character it did not use: "80.5" stops at the ".".
  if (ec != std::errc() || end != value.data() + value.size() || v < lo || v > hi) {
    throw UsageError(std::string(name) + " needs an integer from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + ", not " + quoted(value));
  }
  return v;
}

std::string OptionParser::choice_error(std::string_view name,
                                       const std::vector<std::string_view>& words,
                                       std::string_view value) {
  std::string list;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // With three words, i = 1 adds ", " and i = 2 adds " or ", giving "press, get or start"; two
    // words get " or " alone.
    if (i > 0) list += i + 1 == words.size() ? " or " : ", ";
    list += words[i];
  }
  return std::string(name) + " is " + list + ", not " + quoted(value);
}

}  // namespace quorvia::loadtest
