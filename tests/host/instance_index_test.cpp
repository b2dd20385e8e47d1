/*
 * Runs a table of texts through tag_from_instance_index(): each must either give the expected
 * number or end in a StartupError whose message contains the listed fragment. Leading zeros are
 * accepted, so "007" is 7, while signs, blanks and a 0x prefix are refused.
 */
#include "host/instance_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/failure_log.h"

namespace quorvia::host {
namespace {

TEST(InstanceIndex, AnOrdinalIsItsTagAndOnlyOrdinalsThatFitAreTaken) {
  const struct {
    const char* text;
    // An empty optional picks the refusal branch, which leaves 0 free to be an expected tag.
    std::optional<unsigned> tag;  // nothing: refused
    const char* refusal = nullptr;
  } cases[] = {
      {"0", 0},
      {"10", 0x0A},
      {"255", 0xFF},
      {"007", 7},
      {"256", {}, "from 0 to 255, which the tag's two hexadecimal digits hold, not \"256\""},
      {"99999999999999999999",
       {},
       "a pod's ordinal, a decimal number, not \"99999999999999999999\""},
      {"-1", {}, "a pod's ordinal, a decimal number, not \"-1\""},
      {"", {}, "a pod's ordinal, a decimal number, not \"\""},
      {" 1", {}, "not \" 1\""},
      {"1 ", {}, "not \"1 \""},
      {"0x10", {}, "not \"0x10\""},
      {"quorvia-3", {}, "not \"quorvia-3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.tag) {
      EXPECT_EQ(tag_from_instance_index(c.text), *c.tag);
      continue;
    }
    try {
      tag_from_instance_index(c.text);
      // Reached only when the call above did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quorvia::host
