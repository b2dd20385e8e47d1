// The real program's fleet settings end to end: the instance tag in the
// identifiers it draws, and its metrics listener.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tests/host/file_text.h"
#include "tests/host/program.h"

namespace quorvia::host {
namespace {

namespace fs = std::filesystem;
using testing::free_port;
using testing::http_get;
using testing::http_post;
using testing::Program;
using testing::refuses_start;
using testing::slurp;
using testing::start_session;

// The body of an HTTP answer.
std::string body_of(const std::string& answer) {
  // The first blank line ends the headers, and the 4 skips its two line ends: in "HTTP/1.1 200
  // OK\r\n\r\nx" it is found at 15, so the body starts at 19.
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Gives each test a directory named after the test and the process, so that tests running side by
// side share no program copy, failure log or preferences.
class FleetSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("quorvia-fleet-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    // Program copies the executable only when none is there, so a directory left by an earlier run
    // could bring an old build into the test.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(FleetSettings, TheInstanceTagBeginsEveryIdentifierInUpperCase) {
  Program p(dir_ / "a");
  p.start({}, {{"QUORVIA_INSTANCE_TAG", "a7"}});
  const int port = p.port();
  ASSERT_GT(port, 0);
  // If the first two digits were drawn at random, one identifier would still begin with A7 once in
  // 256 times; three in a row leave little to chance.
  for (int i = 0; i < 3; ++i) {
    const std::string id = start_session(port);
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.substr(0, 2), "A7") << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_NE(http_get(port, "/EXEC/0/" + id).find("HTTP/1.1 200"), std::string::npos);
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(FleetSettings, AnInstanceTagThatIsNotTwoHexDigitsEndsStartUp) {
  Program p(dir_ / "a");
  // "0x", "-1", "+1", " 1" and "1 " have the right length, so counting characters is not enough to
  // refuse them: both characters must be hexadecimal digits.
  for (const char* text : {"1", "123", "0x", "G0", "-1", "+1", " 1", "1 "}) {
    EXPECT_TRUE(refuses_start(
        p, {{"QUORVIA_INSTANCE_TAG", text}},
        "QUORVIA_INSTANCE_TAG must be two hexadecimal digits, not \"" + std::string(text) + "\"."));
  }
}

TEST_F(FleetSettings, APodsOrdinalIsItsTagWhereItFits) {
  Program p(dir_ / "a");
  p.start({}, {{"QUORVIA_INSTANCE_INDEX", "10"}});
  ASSERT_GT(p.port(), 0);
  // The ordinal is decimal and the tag hexadecimal, so 10 has to come out as 0A and not as 10.
  EXPECT_EQ(start_session(p.port()).substr(0, 2), "0A");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(
      refuses_start(p, {{"QUORVIA_INSTANCE_INDEX", "256"}},
                    "QUORVIA_INSTANCE_INDEX must be a pod's ordinal from 0 to 255, not \"256\"."));
  EXPECT_TRUE(refuses_start(p, {{"QUORVIA_INSTANCE_INDEX", "1"}, {"QUORVIA_INSTANCE_TAG", "01"}},
                            "Set QUORVIA_INSTANCE_TAG or QUORVIA_INSTANCE_INDEX, not both."));
}

TEST_F(FleetSettings, MetricsAreServedOnTheirOwnPortInPrometheusText) {
  // Asked first, so that a missing tool ends the test with this message and not with a puzzling
  // exit status from the shell further down.
  if (::access("/usr/bin/promtool", X_OK) != 0)
    FAIL() << "promtool is missing: scripts/install-deps installs it (Debian's prometheus)";
  Program p(dir_ / "a");
  // Chosen in advance, because p.port() reads only the application's port from the start-up lines.
  const int metrics_port = free_port();
  p.start({},
          {{"QUORVIA_METRICS_PORT", std::to_string(metrics_port)}, {"QUORVIA_INSTANCE_TAG", "01"}});
  const int port = p.port();
  ASSERT_GT(port, 0);
  ASSERT_NE(metrics_port, port);
  const std::string id = start_session(port);
  ASSERT_EQ(id.size(), 24u);
  // The x is no number, so this one press is expected in three counters below: the presses of "+",
  // the requests with outcome "press" and the EConvertError faults. With the start before it, that
  // makes 2 timed requests.
  http_post(port, "/EXEC/0/" + id, "IWEDIT1=x&IWEDIT2=2&IW_Action=IWBUTTON1");

  const std::string scrape = http_get(metrics_port, "/metrics");
  // rfind() with position 0 can match only at the very start, which makes it a test for a prefix.
  ASSERT_EQ(scrape.rfind("HTTP/1.1 200", 0), 0u) << scrape;
  const std::string text = body_of(scrape);
  // The line break in front ties each name to the start of a line, and the one behind a value
  // keeps 1 from matching 10. The build_info entry stops at the opening quote, which leaves the
  // version open.
  for (const char* line :
       {"\nquorvia_sessions 1\n", "\nquorvia_requests_total{outcome=\"start\"} 1\n",
        "\nquorvia_presses_total{button=\"+\"} 1\n",
        "\nquorvia_faults_total{kind=\"EConvertError\"} 1\n",
        "\nquorvia_requests_total{outcome=\"press\"} 1\n", "\nquorvia_build_info{version=\"",
        "\nquorvia_request_duration_seconds_count 2\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  // Prometheus's own check of the scrape, lint rules included.
  const fs::path out = dir_ / "promtool.out";
  // popen() gives a pipe in one direction only. Here it feeds the scrape to promtool's standard
  // input, so the tool's own words go to a file.
  FILE* check = ::popen(("promtool check metrics >" + out.string() + " 2>&1").c_str(), "w");
  ASSERT_NE(check, nullptr);
  std::fwrite(text.data(), 1, text.size(), check);
  // pclose() waits for promtool to end, so its file is complete when a failure prints it.
  const int status = ::pclose(check);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(out);

  // Neither port answers for the other.
  EXPECT_EQ(http_get(metrics_port, "/").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(http_get(metrics_port, "/EXEC/1/" + id).rfind("HTTP/1.1 404", 0), 0u);
  const std::string app_metrics = http_get(port, "/metrics");
  EXPECT_EQ(app_metrics.find("quorvia_"), std::string::npos) << app_metrics;
  EXPECT_NE(app_metrics.find("HTTP/1.1 200"), std::string::npos);  // the error page

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(FleetSettings, BadMetricsSettingsEndStartUp) {
  Program p(dir_ / "a");
  const fs::path log = p.exe().string() + ".err";
  // Used twice: first as one port given to both listeners, which must be refused, and after the
  // loop as a port that this test itself holds.
  const int taken_port = free_port();
  const struct {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{{"QUORVIA_METRICS_PORT", "0"}},
       "QUORVIA_METRICS_PORT must be a port number from 1 to 65535, not \"0\"."},
      {{{"QUORVIA_METRICS_PORT", "65536"}},
       "QUORVIA_METRICS_PORT must be a port number from 1 to 65535, not \"65536\"."},
      {{{"QUORVIA_METRICS_PORT", "metrics"}},
       "QUORVIA_METRICS_PORT must be a port number from 1 to 65535, not \"metrics\"."},
      {{{"QUORVIA_METRICS_PORT", "9100"}, {"QUORVIA_METRICS_ADDRESS", "localhost"}},
       "QUORVIA_METRICS_ADDRESS must be an IPv4 or IPv6 address, not \"localhost\"."},
      {{{"QUORVIA_METRICS_PORT", std::to_string(taken_port)},
        {"QUORVIA_PORT", std::to_string(taken_port)}},
       "QUORVIA_METRICS_PORT must not be the application's port."},
      {{{"QUORVIA_DRAIN_SECONDS", "3601"}, {"QUORVIA_AGENT_PORT", "1"}},
       "QUORVIA_DRAIN_SECONDS must be a number of seconds from 1 to 3600, not \"3601\"."},
      {{{"QUORVIA_DRAIN_SECONDS", "60"}},
       "QUORVIA_DRAIN_SECONDS needs QUORVIA_AGENT_PORT, through which the edges learn of the "
       "drain."},
  };
  // Each refused start has ended and been waited for, so the same Program can be started again for
  // the next case.
  for (const auto& c : cases) EXPECT_TRUE(refuses_start(p, c.env, c.message));
  // A port something else holds: the failure names it.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(taken_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // New failures are added behind old ones in this log, so the entry of the last refusal has to go
  // first.
  fs::remove(log);
  p.start({}, {{"QUORVIA_METRICS_PORT", std::to_string(taken_port)}});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(slurp(log).find("Could not listen for metrics on 127.0.0.1 port " +
                            std::to_string(taken_port)),
            std::string::npos)
      << slurp(log);
  // The agent's port too, before anything is served.
  fs::remove(log);
  // The drain setting passes here because an agent port comes with it; alone it was refused above.
  p.start({}, {{"QUORVIA_AGENT_PORT", std::to_string(taken_port)},
               {"QUORVIA_BOUND_IP", "127.0.0.1"},
               {"QUORVIA_DRAIN_SECONDS", "30"}});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(slurp(log).find("Could not listen for the edges' agent-check on 127.0.0.1 port " +
                            std::to_string(taken_port) + ": the port is in use."),
            std::string::npos)
      << slurp(log);
  ::close(holder);
}

}  // namespace
}  // namespace quorvia::host
