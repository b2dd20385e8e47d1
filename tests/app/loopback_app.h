#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/quorvia.h"
#include "app/server_controller.h"
#include "tests/web/http_client.h"
#include "web/web_layer.h"

namespace quorvia::app {

// A steady clock the test moves by hand.
struct ManualClock {
  std::atomic<std::int64_t> offset_ns{0};
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now() const {
    return base + std::chrono::nanoseconds(offset_ns.load());
  }
  void advance(std::chrono::nanoseconds by) { offset_ns += by.count(); }
};

// The calculator application on the real listener at a loopback port, on a
// clock the test moves and with a sweep quick enough to see expiries.
class LoopbackApp : public ::testing::Test {
 protected:
  // Replaces any layer already running. Error pages are the built-in one
  // until a test names a template folder.
  void start(web::ListenerLimits limits = {}) {
    using namespace std::chrono_literals;
    web::WebLayerOptions options;
    options.clock = [this] { return clock_.now(); };
    options.sweep_period = 5ms;
    options.limits = limits;
    layer_.reset();
    layer_ = std::make_unique<web::WebLayer>(options);
    layer_->create_controller(&web::construct<TIWServerController, web::TIWServerControllerBase>,
                              &web::construct<TQuorvia, web::TIWAppForm>);
    layer_->controller().TemplateDir = "/nonexistent/";
    layer_->start_listener();
    base_ = "http://127.0.0.1:" + std::to_string(layer_->port());
  }

  // Starts a session and returns its identifier.
  std::string new_session(const std::string& ua = web::testing::kGecko) {
    const web::testing::Reply reply =
        web::testing::send_request({.url = base_ + "/", .user_agent = ua});
    EXPECT_EQ(reply.status, 302);
    const std::string location = reply.header("location");
    const std::size_t at = location.rfind('/');
    return at == std::string::npos ? std::string() : location.substr(at + 1);
  }

  ManualClock clock_;
  std::unique_ptr<web::WebLayer> layer_;
  std::string base_;
};

}  // namespace quorvia::app
