/*
 * Checks how many connections the listener may hold, first in a table of asked values against a
 * fixed descriptor limit, then by lowering the test process's own RLIMIT_NOFILE and letting
 * start-up raise it.
 */
#include "host/connection_settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "host/failure_log.h"

namespace quorvia::host {
namespace {

TEST(ConnectionSettings, TheCapIsWhatTheDescriptorLimitLeavesOrLess) {
  constexpr const char* kRefusal =
      "QUORVIA_MAX_CONNECTIONS must be a number of connections from 1 to 19705, what the "
      "descriptor limit of 20000 leaves beside the program's own 295, not \"";
  // The upper bound is 20000 - 295 = 19705, so 19706 is refused. 4294967296 is one more than 32
  // bits hold and must be refused, not wrapped to 0. Zero can mark a refusal because an accepted
  // cap is at least 1.
  const struct {
    std::optional<std::string_view> asked;
    unsigned expected;  // 0: refused
  } cases[] = {
      {std::nullopt, 19705}, {"1", 1},  {"19705", 19705}, {"0", 0},  {"19706", 0},
      {"4294967296", 0},     {"-1", 0}, {" 5", 0},        {"5x", 0}, {"many", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.value_or("unset"));
    if (c.expected != 0) {
      EXPECT_EQ(connection_cap(c.asked, 19705, 20000), c.expected);
      continue;
    }
    try {
      connection_cap(c.asked, 19705, 20000);
      ADD_FAILURE() << "accepted";
    } catch (const StartupError& e) {
      EXPECT_EQ(e.what(), kRefusal + std::string(*c.asked) + "\".");
    }
  }
  EXPECT_THROW(connection_cap(std::nullopt, 0, 100), StartupError);  // no room at all
}

TEST(ConnectionSettings, StartUpRaisesTheDescriptorLimitAndReadsTheBounds) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Lowers only the soft limit, which the process may raise again up to the hard one. The minimum
  // keeps the call valid where the hard limit is below 512.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Settings settings;
  settings.max_connections_per_address = 8;
  settings.first_byte_timeout = 2;
  web::ListenerLimits limits{.threads = 1};
  apply_connection_settings(settings, limits);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_GT(limits.max_connections, 0u);
  EXPECT_LT(limits.max_connections, after.rlim_cur);
  EXPECT_EQ(limits.max_connections_per_address, 8u);
  EXPECT_EQ(limits.first_byte_timeout, std::chrono::seconds(2));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace quorvia::host
