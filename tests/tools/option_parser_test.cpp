/*
 * Drives OptionParser through one struct that declares an option of each kind and parses a given
 * argument list in its constructor. Accepted values land in the struct's own fields, which the
 * tests then read, while a refused argument or a call for help leaves the constructor as a
 * UsageError whose text is compared in full. Options have to be declared before parse runs.
 */
#include "tools/loadtest/option_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::loadtest {
namespace {

enum class Mode { kPress, kGet };

// Every kind of option once, as the tools declare them.
struct Parsed {
  // These initial values are the defaults: an option that is not given leaves its field as it is
  // here.
  int port = 0;
  std::uint64_t seed = 1;
  double rate = 300;
  double timeout = 10;
  bool check = false;
  std::string host = "127.0.0.1";
  std::string path = "/";
  Mode mode = Mode::kPress;
  OptionParser parser;

  // The list is taken by value because the constructor puts a program name in front of it.
  explicit Parsed(std::vector<const char*> args) {
    parser.integer("--port", port, 1, 65535);
    // The upper bound is 2^62, which still fits a signed 64-bit integer although the field is
    // unsigned.
    parser.integer("--seed", seed, 0, 1LL << 62);
    parser.number("--rate", rate, 1, 100000);
    // Only the upper limit is passed, as the lower one is fixed and exclusive: 0 is refused and
    // 0.25 is taken.
    parser.seconds("--timeout", timeout, 600);
    parser.flag("--check", check);
    parser.text("--host", host);
    // The last argument completes the refusal, giving "--path needs an absolute path"; unlike the
    // numeric messages, it does not quote the value.
    parser.text(
        "--path", path, [](std::string_view p) { return p.starts_with('/'); }, "an absolute path");
    // The refusal lists the names in this order, "press or get", and they match by exact case, so
    // PRESS is refused.
    parser.choice("--mode", mode, {{"press", Mode::kPress}, {"get", Mode::kGet}});
    parser.help("what the tool does");
    args.insert(args.begin(), "tool");
    // The vector has no null pointer at its end, as main's argv has, so the count alone bounds the
    // array. It includes the program name.
    parser.parse(static_cast<int>(args.size()), args.data());
  }
};

TEST(OptionParserTest, TakesEachKindOfValue) {
  Parsed p({"--port", "65535", "--seed", "4611686018427387904", "--rate", "2.5e3", "--timeout",
            "0.25", "--check", "--host", "[::1]", "--path", "/x y", "--mode", "get"});
  EXPECT_EQ(p.port, 65535);
  // 4611686018427387904 is 2^62, the upper bound itself, so the range includes its end, as 65535
  // shows for the port.
  EXPECT_EQ(p.seed, std::uint64_t{1} << 62);
  EXPECT_EQ(p.rate, 2500);
  EXPECT_EQ(p.timeout, 0.25);
  EXPECT_TRUE(p.check);
  EXPECT_EQ(p.host, "[::1]");
  EXPECT_EQ(p.path, "/x y");
  EXPECT_EQ(p.mode, Mode::kGet);
  EXPECT_TRUE(p.parser.given("--mode"));
}

// With --port given as 1 and then 8080, the later value overwrites the first without an error. The
// given() call tells an option that was passed from one that merely holds its default.
TEST(OptionParserTest, KeepsDefaultsAndTakesTheLastOfARepeat) {
  Parsed p({"--port", "1", "--port", "8080"});
  EXPECT_EQ(p.port, 8080);
  EXPECT_EQ(p.rate, 300);
  EXPECT_FALSE(p.check);
  EXPECT_EQ(p.mode, Mode::kPress);
  EXPECT_TRUE(p.parser.given("--port"));
  EXPECT_FALSE(p.parser.given("--rate"));
}

TEST(OptionParserTest, RefusesWhatItCannotTakeWithTheArgumentNamed) {
  struct Case {
    std::vector<const char*> args;
    std::string_view message;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown argument \"--bogus\""},
      {{"8080"}, "unknown argument \"8080\""},
      {{"--port"}, "--port needs a value"},
      {{"--port", "0"}, "--port needs an integer from 1 to 65535, not \"0\""},
      {{"--port", "65536"}, "--port needs an integer from 1 to 65535, not \"65536\""},
      {{"--port", ""}, "--port needs an integer from 1 to 65535, not \"\""},
      {{"--port", "80.5"}, "--port needs an integer from 1 to 65535, not \"80.5\""},
      {{"--port", "+80"}, "--port needs an integer from 1 to 65535, not \"+80\""},
      {{"--port", " 80"}, "--port needs an integer from 1 to 65535, not \" 80\""},
      {{"--port", "0x1F90"}, "--port needs an integer from 1 to 65535, not \"0x1F90\""},
      {{"--seed", "-1"}, "--seed needs an integer from 0 to 4611686018427387904, not \"-1\""},
      {{"--seed", "99999999999999999999"},
       "--seed needs an integer from 0 to 4611686018427387904, not \"99999999999999999999\""},
      {{"--rate", "0.5"}, "--rate needs a number from 1 to 100000, not \"0.5\""},
      {{"--rate", "nan"}, "--rate needs a number from 1 to 100000, not \"nan\""},
      {{"--rate", "inf"}, "--rate needs a number from 1 to 100000, not \"inf\""},
      {{"--rate", "5x"}, "--rate needs a number from 1 to 100000, not \"5x\""},
      {{"--timeout", "0"}, "--timeout needs seconds above 0 and at most 600, not \"0\""},
      {{"--timeout", "600.5"}, "--timeout needs seconds above 0 and at most 600, not \"600.5\""},
      {{"--timeout", ""}, "--timeout needs seconds above 0 and at most 600, not \"\""},
      {{"--path", "x"}, "--path needs an absolute path"},
      {{"--mode", "PRESS"}, "--mode is press or get, not \"PRESS\""},
      {{"--mode", ""}, "--mode is press or get, not \"\""},
      {{"--help"}, "what the tool does"},
      {{"--port", "80", "-h"}, "what the tool does"},
      // A value that looks like an option is still the value.
      {{"--port", "--check"}, "--port needs an integer from 1 to 65535, not \"--check\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Parsed p(c.args);
      // Reached only when the constructor accepted the arguments. The failure is not fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << "no UsageError";
    } catch (const UsageError& e) {
      // The message is a string_view, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace quorvia::loadtest
