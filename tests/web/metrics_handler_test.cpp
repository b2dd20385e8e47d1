#include "web/metrics_handler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/web/http_client.h"
#include "web/http/http_listener.h"
#include "web/metrics.h"

namespace quorvia::web {
namespace {

using testing::Reply;
using testing::Request;
using testing::send_request;

TEST(MetricsHandler, ServesTheRegistryAtGetMetricsAndNothingElse) {
  MetricsRegistry registry;
  Counter& counter = registry.counter("hits_total", "Hits.");
  const MetricsHandler handler(registry);
  HttpListener listener(handler, metrics_listener_limits());
  const int port = listener.start(0, "127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  counter.add(4);
  const Reply reply = send_request(Request{.url = base + "/metrics"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(reply.body, registry.render());
  EXPECT_NE(reply.body.find("\nhits_total 4\n"), std::string::npos) << reply.body;
  // Each scrape renders anew.
  counter.add();
  EXPECT_NE(send_request(Request{.url = base + "/metrics"}).body.find("\nhits_total 5\n"),
            std::string::npos);

  const Request others[] = {
      {.url = base + "/"},
      {.url = base + "/metrics/"},
      {.url = base + "/METRICS"},
      {.url = base + "/metricsx"},
      {.method = "POST", .url = base + "/metrics", .body = "x=1"},
      {.method = "DELETE", .url = base + "/metrics"},
  };
  for (const Request& r : others) {
    SCOPED_TRACE(r.method + " " + r.url);
    const Reply other = send_request(r);
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body.find("hits_total"), std::string::npos);
  }
  // Stopped, it answers no more (whatever may take the port next).
  listener.stop();
  EXPECT_EQ(send_request(Request{.url = base + "/metrics"}).body.find("hits_total"),
            std::string::npos);
}

// The listener on one address, as the metrics' and a bound main port's.
TEST(MetricsHandler, ListenedOnTheGivenAddressOnly) {
  MetricsRegistry registry;
  registry.counter("only_on_ipv6_loopback_total", "Marks this registry.");
  const MetricsHandler handler(registry);
  HttpListener listener(handler, metrics_listener_limits());
  const int port = listener.start(0, "::1");
  const std::string path = ":" + std::to_string(port) + "/metrics";
  EXPECT_NE(send_request(Request{.url = "http://[::1]" + path}).body.find("only_on_ipv6"),
            std::string::npos);
  // Another program may hold the port's IPv4 twin; it is not this one.
  EXPECT_EQ(send_request(Request{.url = "http://127.0.0.1" + path}).body.find("only_on_ipv6"),
            std::string::npos);
}

TEST(MetricsHandler, BadAddressOrTakenPortIsRefused) {
  MetricsRegistry registry;
  const MetricsHandler handler(registry);
  for (const char* address : {"localhost", "127.0.0.1:80", "256.0.0.1", "::1%lo x"}) {
    SCOPED_TRACE(address);
    HttpListener listener(handler, metrics_listener_limits());
    EXPECT_THROW(listener.start(0, address), std::invalid_argument);
  }
  HttpListener first(handler, metrics_listener_limits());
  const int port = first.start(0, "127.0.0.1");
  HttpListener second(handler, metrics_listener_limits());
  EXPECT_THROW(second.start(port, "127.0.0.1"), ListenError);
}

}  // namespace
}  // namespace quorvia::web
