// What the application counts, over the real listener with the calculator
// page: sessions as they start, expire and end, presses by caption, faults
// by kind, requests by outcome.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "tests/app/loopback_app.h"
#include "tests/web/http_client.h"
#include "tests/web/raw_connection.h"
#include "web/web_layer.h"

namespace quorvia::app {
namespace {

using namespace quorvia::web;
using namespace std::chrono_literals;
using testing::form_body;
using testing::RawConnection;
using testing::Reply;
using testing::send_request;

class AppMetrics : public LoopbackApp {
 protected:
  void SetUp() override { start(); }

  // The value of the one sample of that name and labels, "" when absent.
  std::string sample(const std::string& series) const {
    const std::string text = layer_->metrics().render();
    const std::string line = "\n" + series + " ";
    const auto at = text.find(line);
    if (at == std::string::npos) return "";
    const auto from = at + line.size();
    return text.substr(from, text.find('\n', from) - from);
  }

  Reply press(const std::string& path, const std::string& button, const std::string& a,
              const std::string& b) {
    return send_request(
        {.method = "POST",
         .url = base_ + path,
         .body = form_body({{"IWEDIT1", a}, {"IWEDIT2", b}, {"IW_Action", button}})});
  }

  // Waits, on the real clock, for the sweep to have run at the moved one.
  bool sessions_reach(const std::string& value) {
    for (int i = 0; i < 2000 && sample("quorvia_sessions") != value; ++i)
      std::this_thread::sleep_for(1ms);
    return sample("quorvia_sessions") == value;
  }
};

TEST_F(AppMetrics, TheSessionGaugeFollowsStartsExpiriesClearingAndShutdown) {
  EXPECT_EQ(sample("quorvia_sessions"), "0");
  const std::string first = new_session();
  new_session();
  EXPECT_EQ(sample("quorvia_sessions"), "2");
  EXPECT_EQ(sample("quorvia_requests_total{outcome=\"start\"}"), "2");

  // The first stays in use; the second goes idle past the timeout.
  clock_.advance(9min);
  ASSERT_EQ(send_request({.url = base_ + "/EXEC/0/" + first}).status, 200);
  clock_.advance(2min);
  ASSERT_TRUE(sessions_reach("1"));
  EXPECT_EQ(sample("quorvia_sessions_ended_total{reason=\"expired\"}"), "1");

  new_session();
  new_session();
  EXPECT_EQ(sample("quorvia_sessions"), "3");
  layer_->clear_sessions();
  EXPECT_EQ(sample("quorvia_sessions"), "0");
  EXPECT_EQ(sample("quorvia_sessions_ended_total{reason=\"cleared\"}"), "3");

  new_session();
  new_session();
  layer_->shutdown();
  EXPECT_EQ(sample("quorvia_sessions"), "0");
  EXPECT_EQ(sample("quorvia_sessions_ended_total{reason=\"shutdown\"}"), "2");
  EXPECT_EQ(sample("quorvia_sessions_ended_total{reason=\"expired\"}"), "1");
  EXPECT_EQ(sample("quorvia_requests_total{outcome=\"start\"}"), "6");
}

TEST_F(AppMetrics, PressesByCaptionFaultsByKindRequestsByOutcome) {
  const std::string id = new_session();
  ASSERT_EQ(send_request({.url = base_ + "/EXEC/0/" + id}).status, 200);
  press("/EXEC/1/" + id, "IWBUTTON1", "2", "3");  // "+"
  press("/EXEC/2/" + id, "IWBUTTON1", "x", "3");  // "+", EConvertError
  press("/EXEC/3/" + id, "IWBUTTON10", "0", "");  // "Ln", EZeroDivide
  press("/EXEC/4/" + id, "IWBUTTON8", "1", "0");  // "Div", EDivByZero
  press("/EXEC/5/" + id, "IWBUTTON20", "", "");   // "Clear"
  press("/EXEC/6/" + id, "NOSUCHBUTTON", "", "");
  press("/EXEC/2/" + id, "IWBUTTON1", "1", "1");  // stale: resync, not a press
  send_request({.url = base_ + "/EXEC/0/00000000000000000000000F"});
  send_request({.url = base_ + "/nowhere"});
  send_request({.url = base_ + "/favicon.ico"});

  EXPECT_EQ(sample("quorvia_presses_total{button=\"+\"}"), "2");
  EXPECT_EQ(sample("quorvia_presses_total{button=\"Ln\"}"), "1");
  EXPECT_EQ(sample("quorvia_presses_total{button=\"Div\"}"), "1");
  EXPECT_EQ(sample("quorvia_presses_total{button=\"Clear\"}"), "1");
  EXPECT_EQ(sample("quorvia_faults_total{kind=\"EConvertError\"}"), "1");
  EXPECT_EQ(sample("quorvia_faults_total{kind=\"EZeroDivide\"}"), "1");
  EXPECT_EQ(sample("quorvia_faults_total{kind=\"EDivByZero\"}"), "1");
  EXPECT_EQ(sample("quorvia_faults_total{kind=\"other\"}"), "");

  const std::pair<const char*, const char*> outcomes[] = {
      {"start", "1"},
      {"page", "1"},
      {"press", "6"},
      {"resync", "1"},
      {"session_not_found", "1"},
      {"error_page", "1"},
      {"asset", "1"},
  };
  for (const auto& [outcome, count] : outcomes) {
    SCOPED_TRACE(outcome);
    EXPECT_EQ(sample(std::string("quorvia_requests_total{outcome=\"") + outcome + "\"}"), count);
  }
  EXPECT_EQ(sample("quorvia_request_duration_seconds_count"), "12");
  EXPECT_EQ(sample("quorvia_request_duration_seconds_bucket{le=\"+Inf\"}"), "12");
}

TEST_F(AppMetrics, ConnectionsEvictedAtTheCapAreCountedAcrossListenerRestarts) {
  start({.max_connections = 1, .threads = 1});
  EXPECT_EQ(sample("quorvia_connections_refused_total"), "0");
  EXPECT_EQ(sample("quorvia_connections_evicted_total"), "0");
  {
    RawConnection held(layer_->port());
    held.send("GET / HTTP/1.1\r\n");  // and never the rest
    // The next one takes its place, once the held one has one.
    for (int i = 0; i < 2000 && sample("quorvia_connections_evicted_total") == "0"; ++i) {
      RawConnection next(layer_->port());
      next.send("GET /favicon.ico HTTP/1.1\r\nConnection: close\r\n\r\n");
      EXPECT_NE(next.read_all(), "");
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(held.read_all(), "");
  }
  const std::string evicted = sample("quorvia_connections_evicted_total");
  ASSERT_EQ(evicted, "1");
  EXPECT_EQ(sample("quorvia_connections_refused_total"), "0");
  // A counter never goes down, though the listener that counted is gone.
  layer_->stop_listener();
  layer_->start_listener();
  EXPECT_EQ(sample("quorvia_connections_evicted_total"), evicted);
}

}  // namespace
}  // namespace quorvia::app
