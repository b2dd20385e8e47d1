#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/http/http_listener.h"
#include "web/http/http_message.h"

namespace quorvia::web {
namespace {

using namespace std::chrono_literals;

class PlainHandler : public RequestHandler {
 public:
  HttpResponse handle(const HttpRequest& /*request*/) const noexcept override {
    HttpResponse reply;
    reply.content_type = "text/plain";
    reply.body = "served";
    return reply;
  }
};

// A client on loopback from an address of its choice, for connections that
// send little or nothing and for telling whether the server closed them.
class Client {
 public:
  explicit Client(int port, const char* from = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(std::string_view text) const {
    return connected_ &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Whether the server ended the connection, without an answer, within
  // `bound`; a bound on a hang, never reached when all is well, or a look
  // at how it stands now (0).
  bool closed_within(std::chrono::milliseconds bound) const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
  // The answer's whole text, up to the server's close.
  std::string answer() const {
    std::string all;
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) return all + "(timed out)";
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
      // A kept connection's answer ends at its body, which is "served".
      if (all.size() >= 6 && all.compare(all.size() - 6, 6, "served") == 0) return all;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

constexpr std::string_view kWhole = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
constexpr std::string_view kKept = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kHalf = "GET / HTTP/1.1\r\nHost: x\r\n";  // never finished

bool served(std::string_view answer) {
  return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// Whether `done` came true within a bound far beyond what it takes.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class ListenerFloodTest : public ::testing::Test {
 protected:
  void start(ListenerLimits limits) {
    listener_ = std::make_unique<HttpListener>(handler_, limits);
    port_ = listener_->start(0);
  }
  std::unique_ptr<Client> open(std::string_view text, const char* from = "127.0.0.1") {
    auto c = std::make_unique<Client>(port_, from);
    if (!text.empty()) {
      EXPECT_TRUE(c->send(text));
    }
    return c;
  }
  std::size_t closed_now(const std::vector<std::unique_ptr<Client>>& clients) const {
    std::size_t closed = 0;
    for (const auto& c : clients) closed += c->closed_within(0ms) ? 1 : 0;
    return closed;
  }

  PlainHandler handler_;
  std::unique_ptr<HttpListener> listener_;
  int port_ = 0;
};

TEST_F(ListenerFloodTest, AtTheCapTheIdleMakeWayAndAnHonestRequestIsServed) {
  constexpr unsigned kCap = 20;
  for (const auto keep_alive : {0s, 30s}) {
    SCOPED_TRACE(keep_alive.count());
    start({.max_connections = kCap,
           .threads = 4,
           .keep_alive = keep_alive,
           .first_byte_timeout = 30s});
    // Twice the cap, half of them silent (which the kernel hands over only
    // after a while), half with a request never finished.
    std::vector<std::unique_ptr<Client>> flood;
    for (unsigned i = 0; i < 2 * kCap; ++i) flood.push_back(open(i % 2 == 0 ? "" : kHalf));
    ASSERT_TRUE(eventually([&] { return listener_->evicted_connections() >= kCap; }));
    EXPECT_TRUE(served(open(kWhole)->answer()));
    EXPECT_EQ(listener_->evicted_connections(), kCap + 1);
    EXPECT_EQ(listener_->refused_connections(), 0u);
    // Each eviction closed one of the flood's, never the honest one.
    EXPECT_TRUE(eventually([&] { return closed_now(flood) == kCap + 1; }));
    listener_.reset();
  }
}

TEST_F(ListenerFloodTest, ASilentConnectionIsClosedBeforeOneThatIsSending) {
  for (const auto keep_alive : {0s, 30s}) {
    SCOPED_TRACE(keep_alive.count());
    start({.connection_timeout = 30s,
           .threads = 2,
           .keep_alive = keep_alive,
           .first_byte_timeout = 1s});
    const auto silent = open("");
    const auto sending = open(kHalf);
    EXPECT_TRUE(silent->closed_within(20s));
    EXPECT_FALSE(sending->closed_within(0ms));
    EXPECT_EQ(listener_->evicted_connections(), 0u);  // timed out, not evicted
    // Its head whole at last, it is served like any other.
    ASSERT_TRUE(sending->send("\r\n"));
    EXPECT_TRUE(served(sending->answer()));
    listener_.reset();
  }
}

TEST_F(ListenerFloodTest, BeyondItsBoundAnAddressMakesWayFromItsOwnOldest) {
  // One thread takes the connections in the order they arrive.
  start({.threads = 1, .max_connections_per_address = 3});
  std::vector<std::unique_ptr<Client>> flood, others;
  for (int i = 0; i < 3; ++i) flood.push_back(open(kHalf, "127.0.0.2"));
  for (int i = 0; i < 2; ++i) others.push_back(open(kHalf));
  EXPECT_TRUE(served(open(kWhole, "127.0.0.2")->answer()));
  EXPECT_TRUE(flood[0]->closed_within(20s));
  EXPECT_EQ(closed_now(flood), 1u);
  EXPECT_EQ(closed_now(others), 0u);
  EXPECT_EQ(listener_->evicted_connections(), 1u);
  EXPECT_TRUE(served(open(kWhole)->answer()));  // its third: within the bound
  EXPECT_EQ(listener_->evicted_connections(), 1u);
}

TEST_F(ListenerFloodTest, WithKeepAliveWaitingOnesMakeWayBeforeKeptIdleOnes) {
  start({.max_connections = 3, .threads = 1, .keep_alive = 30s});
  const auto oldest_kept = open(kKept);
  EXPECT_TRUE(served(oldest_kept->answer()));
  const auto kept = open(kKept);
  EXPECT_TRUE(served(kept->answer()));
  const auto waiting = open(kHalf);  // the youngest, yet the first to go
  EXPECT_TRUE(served(open(kWhole)->answer()));
  EXPECT_TRUE(waiting->closed_within(20s));
  EXPECT_FALSE(oldest_kept->closed_within(0ms));
  // Then with none waiting, the one idle longest.
  const auto newest_kept = open(kKept);
  EXPECT_TRUE(served(newest_kept->answer()));
  EXPECT_TRUE(served(open(kWhole)->answer()));
  EXPECT_TRUE(oldest_kept->closed_within(20s));
  EXPECT_EQ(listener_->evicted_connections(), 2u);
  for (const Client* c : {kept.get(), newest_kept.get()}) {
    ASSERT_TRUE(c->send(kKept));
    EXPECT_TRUE(served(c->answer()));
  }
}

}  // namespace
}  // namespace quorvia::web
