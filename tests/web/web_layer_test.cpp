#include "web/web_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/web/http_client.h"
#include "tests/web/recording_doubles.h"

namespace quorvia::web {
namespace {

using namespace std::chrono_literals;
using testing::events;

// The tests' controller, which also notes each session's close.
class ClosingController : public testing::RecordingController {
 public:
  ClosingController() {
    OnCloseSession = [](TIWApplication&) { events().add("close"); };
  }
};

class Observer : public ServerObserver {
 public:
  void session_count_changed(std::size_t count) override {
    events().add("count " + std::to_string(count));
  }
  void log_line(const std::string& line) override {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class WebLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events().take();
    layer_.create_controller(&construct<ClosingController, TIWServerControllerBase>,
                             &testing::new_recording_form);
    layer_.set_observer(&observer_);
    layer_.start_listener();
  }

  std::string start() {
    const testing::Reply r =
        testing::send_request({.url = "http://127.0.0.1:" + std::to_string(layer_.port()) + "/"});
    return r.header("location").substr(r.header("location").rfind('/') + 1);
  }

  Observer observer_;
  WebLayer layer_;
};

TEST_F(WebLayerTest, ShutdownEndsEverySessionRecordBeforePage) {
  start();
  start();
  EXPECT_EQ(events().take(), (std::vector<std::string>{"count 1", "count 2"}));
  layer_.shutdown();
  EXPECT_EQ(events().take(), (std::vector<std::string>{"close", "count 1", "record", "page",
                                                       "close", "count 0", "record", "page"}));
  layer_.shutdown();  // idempotent
  EXPECT_TRUE(events().take().empty());
}

TEST_F(WebLayerTest, ClearSessionsEndsTheLiveOnes) {
  start();
  layer_.clear_sessions();
  EXPECT_EQ(layer_.session_count(), 0u);
  EXPECT_EQ(events().take(),
            (std::vector<std::string>{"count 1", "close", "count 0", "record", "page"}));
}

TEST_F(WebLayerTest, RequestLoggingWritesOneLinePerRequest) {
  const std::string quiet = start();
  layer_.set_request_logging(true);
  const std::string id = start();
  testing::send_request(
      {.url = "http://127.0.0.1:" + std::to_string(layer_.port()) + "/EXEC/0/" + id});
  std::lock_guard lock(observer_.mutex);
  EXPECT_EQ(observer_.lines, (std::vector<std::string>{"New session: " + id, "Execute: " + id}));
}

TEST(WebLayer, TheSweepStopsAtOnce) {
  const auto before = std::chrono::steady_clock::now();
  {
    WebLayer layer;  // a 60 s period
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace quorvia::web
