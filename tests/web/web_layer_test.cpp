#include "web/web_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "tests/web/gate.h"
#include "tests/web/http_client.h"
#include "tests/web/recording_doubles.h"
#include "web/error_page.h"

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
  // Guards lines: log_line() appends under it, and the logging test holds it while comparing.
  std::mutex mutex;
  std::vector<std::string> lines;
};

class WebLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The event list outlives a single test, so leftovers are dropped before the layer can add its
    // own.
    events().take();
    layer_.create_controller(&construct<ClosingController, TIWServerControllerBase>,
                             &testing::new_recording_form);
    layer_.set_observer(&observer_);
    // Comes last, so that controller and observer are in place before a first request can arrive.
    layer_.start_listener();
  }

  std::string start() {
    const testing::Reply r =
        testing::send_request({.url = "http://127.0.0.1:" + std::to_string(layer_.port()) + "/"});
    // Keeps what follows the last slash of the redirect. A location without a slash comes back
    // whole, because npos + 1 wraps to 0.
    return r.header("location").substr(r.header("location").rfind('/') + 1);
  }

  // Declared before layer_ and therefore destroyed after it, since the layer is given a pointer to
  // it.
  Observer observer_;
  WebLayer layer_;
};

TEST_F(WebLayerTest, ShutdownEndsEverySessionRecordBeforePage) {
  start();
  start();
  EXPECT_EQ(events().take(), (std::vector<std::string>{"count 1", "count 2"}));
  layer_.shutdown();
  // The sessions end one after the other, not interleaved: each gives close, the lowered count,
  // record and page, and the count goes from 2 to 1 to 0.
  EXPECT_EQ(events().take(), (std::vector<std::string>{"close", "count 1", "record", "page",
                                                       "close", "count 0", "record", "page"}));
  layer_.shutdown();  // idempotent
  EXPECT_TRUE(events().take().empty());
}

// The service host stops and starts the one listener; the sessions stay.
TEST_F(WebLayerTest, TheListenerStartsAgainOnItsPortWithTheSessions) {
  const std::string id = start();
  const std::string page = "http://127.0.0.1:" + std::to_string(layer_.port()) + "/EXEC/0/" + id;
  layer_.stop_listener();
  EXPECT_NE(testing::send_request({.url = page}).status, 200);
  layer_.start_listener();
  EXPECT_EQ(testing::send_request({.url = page}).status, 200);
  EXPECT_EQ(layer_.session_count(), 1u);
}

TEST_F(WebLayerTest, ClearSessionsEndsTheLiveOnes) {
  start();
  layer_.clear_sessions();
  EXPECT_EQ(layer_.session_count(), 0u);
  EXPECT_EQ(events().take(),
            (std::vector<std::string>{"count 1", "close", "count 0", "record", "page"}));
}

TEST_F(WebLayerTest, RequestLoggingWritesOneLinePerRequest) {
  // Started while logging is still off, so this identifier must not turn up in the lines compared
  // below.
  const std::string quiet = start();
  layer_.set_request_logging(true);
  const std::string id = start();
  testing::send_request(
      {.url = "http://127.0.0.1:" + std::to_string(layer_.port()) + "/EXEC/0/" + id});
  std::lock_guard lock(observer_.mutex);
  EXPECT_EQ(observer_.lines, (std::vector<std::string>{"New session: " + id, "Execute: " + id}));
}

void wait_at_gate(TIWAppForm& /*form*/, TIWButton& /*sender*/) {
  testing::Gate::instance().pass();
}

constexpr TIWEditSettings kA = [] {
  TIWEditSettings s{};
  s.Control.Kind = ControlKind::Edit;
  s.Control.Name = "A";
  return s;
}();

constexpr TIWButtonSettings kGateButton = [] {
  TIWButtonSettings s{};
  s.Control.Kind = ControlKind::Button;
  s.Control.Name = "Gate";
  s.Control.TabOrder = 1;
  s.Caption = "Gate";
  s.OnClick = &wait_at_gate;
  return s;
}();

// A field, so a press shows it ran on its own session's page, and a button
// whose handler waits at the gate.
class GatedForm : public testing::RecordingForm {
 public:
  TIWEdit A{*this, kA};
  TIWButton GateButton{*this, kGateButton};
};

TEST(WebLayer, ABusySessionIsAnsweredAtOnceAndGoesOn) {
  using testing::Reply;
  testing::Gate& gate = testing::Gate::instance();
  // The gate is one instance for the whole process, so its state is cleared before use.
  gate.reset();
  // The press holds one of the four threads, which leaves others to answer the refusals.
  WebLayer layer({.limits = {.threads = 4}});
  layer.create_controller(&construct<testing::RecordingController, TIWServerControllerBase>,
                          &construct<GatedForm, TIWAppForm>);
  layer.controller().TemplateDir = "/nonexistent/";
  layer.start_listener();
  const std::string base = "http://127.0.0.1:" + std::to_string(layer.port());
  const auto new_session = [&] {
    const std::string location = testing::send_request({.url = base + "/"}).header("location");
    return location.substr(location.rfind('/') + 1);
  };
  const std::string id = new_session(), other = new_session();
  auto busy = std::async(std::launch::async, [&] {
    return testing::send_request({.method = "POST",
                                  .url = base + "/EXEC/0/" + id,
                                  .body = testing::form_body({{"A", "7"}, {"IW_Action", "GATE"}})});
  });
  // Declared after busy, so it is destroyed first: when ASSERT_TRUE returns early, the gate opens
  // before the future's destructor waits for the press.
  struct Release {
    ~Release() { testing::Gate::instance().release(); }  // no hang when a check fails
  } release;
  // Until the press is inside its handler the session is not busy, and the requests below could be
  // served.
  ASSERT_TRUE(gate.wait_until([&] { return gate.waiting == 1; }));

  // The thread holding the press takes no connection meanwhile: every
  // request goes to another thread and is refused at once.
  const std::string refusal =
      error_page(kSessionNotFound, layer.controller().Description, layer.controller().TemplateDir);
  std::vector<std::future<Reply>> again;
  for (int i = 0; i < 8; ++i) {
    again.push_back(std::async(std::launch::async, [&] {
      return testing::send_request({.url = base + "/EXEC/1/" + id});
    }));
  }
  // The gate opens only further down, so a request that waited for the session would block get()
  // here.
  for (auto& reply : again) EXPECT_EQ(reply.get().body, refusal);
  EXPECT_EQ(gate.waiting_now(), 1);  // the press itself is still waiting, untouched

  gate.release();
  EXPECT_EQ(testing::field_value(busy.get().body, "A"), "7");
  EXPECT_EQ(testing::send_request({.url = base + "/EXEC/1/" + other}).status, 200);
}

TEST(WebLayer, TheSweepStopsAtOnce) {
  const auto before = std::chrono::steady_clock::now();
  {
    WebLayer layer;  // a 60 s period
    // Gives the sweep time to reach its wait; leaving the scope must then end it well within the 5
    // s bound.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace quorvia::web
