#include "web/http/http_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/web/gate.h"
#include "tests/web/http_client.h"
#include "tests/web/raw_connection.h"
#include "web/http/cpu_quota.h"
#include "web/http/http_message.h"

namespace quorvia::web {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RawConnection;
using testing::Reply;
using testing::send_request;

// Answers each request with its body, "/gate" after waiting at the gate,
// "/headers" with a redirect of every header, "/big" with 4 MB; keeps the
// last request it saw, as text.
class EchoHandler : public RequestHandler {
 public:
  HttpResponse handle(const HttpRequest& request) const noexcept override {
    if (request.path == "/gate") Gate::instance().pass();
    HttpResponse reply;
    reply.content_type = "text/plain";
    reply.body = request.body;
    if (request.path == "/headers") {
      reply.status = 302;
      reply.location = "http://h/x";
      reply.cache_control = "no-cache";
      reply.expires = "Thu, 01 Jan 1970 00:00:00 GMT";
    } else if (request.path == "/big") {
      reply.body.assign(std::size_t{4} << 20, 'b');
    }
    std::lock_guard lock(mutex_);
    last_ = std::string(request.method) + " " + std::string(request.path) +
            " query=" + std::string(request.query.value_or("(none)")) +
            " host=" + std::string(request.host.value_or("(none)")) +
            " agent=" + std::string(request.user_agent) + " body=" + std::string(request.body) +
            (request.body_too_large ? " too large" : "") +
            " port=" + std::to_string(request.arrival_port);
    return reply;
  }
  std::string last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::string last_;
};

std::string get_request(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Whether a whole request on a connection of its own gets its answer.
bool is_answered(int port) {
  RawConnection c(port);
  c.send(get_request("/"));
  return c.read_answer().rfind("HTTP/1.1 200", 0) == 0;
}

// The listening sockets on `port`, from the kernel's own tables, and the
// connections waiting in their accept queues.
struct Listening {
  int sockets = 0;
  long waiting = 0;
};
Listening listening_on(int port) {
  Listening found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const int local_port = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      if (local_port != port || state != "0A") continue;  // TCP_LISTEN
      ++found.sockets;
      found.waiting += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return found;
}

int threads_of_this_process() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

constexpr unsigned kListenerThreads = 4;

class HttpListenerTest : public ::testing::Test {
 protected:
  // A test that fails with a request still at the gate must not hang.
  void TearDown() override {
    Gate::instance().release();
    listener_.reset();
  }

  void start(ListenerLimits limits) {
    Gate::instance().reset();
    listener_ = std::make_unique<HttpListener>(handler_, limits);
    port_ = listener_->start(0);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  Reply post(const std::string& path, const std::string& body) {
    return send_request({.method = "POST", .url = base_ + path, .body = body});
  }

  // Posts each body to /gate at once, each on a connection of its own.
  std::vector<std::future<Reply>> post_at_gate(const std::vector<std::string>& bodies) {
    std::vector<std::future<Reply>> replies;
    for (const std::string& body : bodies)
      replies.push_back(
          std::async(std::launch::async, [this, body] { return post("/gate", body); }));
    return replies;
  }

  EchoHandler handler_;
  std::unique_ptr<HttpListener> listener_;
  int port_ = 0;
  std::string base_;
};

TEST_F(HttpListenerTest, HandsTheHandlerEachPartOfTheRequest) {
  start({.max_body_bytes = 8});
  {
    RawConnection c(port_);
    c.send(
        "POST /a/b?x=%41+1&y HTTP/1.1\r\nHost: h:1\r\nUser-Agent: U/1\r\n"
        "Content-Length: 5\r\n\r\nab=cd");
    EXPECT_NE(c.read_all().find("\r\n\r\nab=cd"), std::string::npos);
  }
  EXPECT_EQ(handler_.last(), "POST /a/b query=x=%41+1&y host=h:1 agent=U/1 body=ab=cd port=" +
                                 std::to_string(port_));
  {
    RawConnection c(port_);
    c.send("POST /c HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789");
    EXPECT_EQ(c.read_all().rfind("HTTP/1.1 200", 0), 0u);
  }
  EXPECT_EQ(handler_.last(), "POST /c query=(none) host=(none) agent= body= too large port=" +
                                 std::to_string(port_));
}

// Without its Date line, which may change between the two.
std::string undated(std::string answer) {
  const std::size_t at = answer.find("\r\nDate: ");
  if (at != std::string::npos) answer.erase(at, answer.find("\r\n", at + 2) - at);
  return answer;
}

// Each request first as the thread answers it itself, then in a form that
// means the same but only the daemon takes (an escape, a tab, a body still
// on its way): the same request reaches the handler and the same answer
// comes back.
TEST_F(HttpListenerTest, APlainRequestIsAnsweredAsTheDaemonAnswersIt) {
  start({});
  struct Case {
    std::string plain, daemon_head, daemon_body;
  };
  const Case cases[] = {
      {"GET /ab?q=%41+1 HTTP/1.1\r\nHost: h:1\r\nUser-Agent: U/1 (x)\r\n\r\n",
       "GET /a%62?q=%41+1 HTTP/1.1\r\nHost: h:1\r\nUser-Agent:\tU/1 (x)\r\n\r\n", ""},
      {"GET /headers HTTP/1.1\r\nhost: h\r\nConnection: keep-alive\r\n\r\n",
       "GET /header%73 HTTP/1.1\r\nhost: h\r\nConnection: keep-alive\r\n\r\n", ""},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab=cd",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "ab=cd"},
  };
  for (const Case& c : cases) {
    RawConnection plain(port_);
    plain.send(c.plain);
    const std::string plain_answer = undated(plain.read_all());
    const std::string plain_seen = handler_.last();
    RawConnection daemon(port_);
    daemon.send(c.daemon_head);
    std::this_thread::sleep_for(50ms);
    daemon.send(c.daemon_body);
    EXPECT_EQ(plain_answer, undated(daemon.read_all())) << c.plain;
    EXPECT_EQ(plain_seen, handler_.last()) << c.plain;
  }
}

// An answer larger than the socket takes at once reaches a slow reader
// whole, while other requests are served.
TEST_F(HttpListenerTest, AnAnswerTheClientTakesSlowlyArrivesWhole) {
  start({.threads = 1});
  RawConnection slow(port_);
  slow.send(get_request("/big"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(is_answered(port_));
  const std::string answer = slow.read_all();
  const std::size_t head = answer.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(answer.find("Content-Length: 4194304\r\n"), std::string::npos);
  EXPECT_EQ(answer.size() - head - 4, std::size_t{4} << 20);
  EXPECT_EQ(answer.find_first_not_of('b', head + 4), std::string::npos);
}

TEST_F(HttpListenerTest, ThreadsShareASocketInFoursAndEveryOneServes) {
  // Requests are held at the gate until every thread holds one: a thread
  // that holds one takes no more connections, so within a group the next
  // goes to an idle thread. Over the groups' sockets the kernel spreads
  // connections by hash, and a connection may reach a thread in the moment
  // between its wake and its accept; four requests a thread leave a group
  // fewer than it has threads about once in 5,000 runs at worst.
  for (const unsigned threads : {1u, kListenerThreads, 5u, 0u}) {
    const unsigned expected = threads == 0 ? threads_within_cpu_quota(usable_cpus()) : threads;
    SCOPED_TRACE(threads);
    start({.threads = threads});
    EXPECT_EQ(listening_on(port_).sockets, static_cast<int>((expected + 3) / 4));
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < 4 * expected; ++i) bodies.push_back("request " + std::to_string(i));
    auto replies = post_at_gate(bodies);
    Gate& gate = Gate::instance();
    EXPECT_TRUE(gate.wait_until([&] { return gate.threads.size() == expected; }));
    gate.release();
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(replies[i].get().body, bodies[i]);
    listener_.reset();
  }
}

TEST_F(HttpListenerTest, AHeldRequestHoldsNoOther) {
  start({.threads = kListenerThreads});
  auto held = post_at_gate({"held"});
  Gate& gate = Gate::instance();
  ASSERT_TRUE(gate.wait_until([&] { return gate.waiting == 1; }));
  // The thread holding it takes no connection meanwhile: every request goes
  // to another thread and is answered.
  std::vector<std::future<Reply>> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(
        std::async(std::launch::async, [this, i] { return post("/other", std::to_string(i)); }));
  }
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(others[static_cast<std::size_t>(i)].get().body, std::to_string(i));
  EXPECT_EQ(gate.waiting_now(), 1);
  gate.release();
  EXPECT_EQ(held[0].get().body, "held");
}

TEST_F(HttpListenerTest, TheConnectionCapHoldsForTheWholeListener) {
  constexpr unsigned kCap = 3;
  start({.max_connections = kCap, .threads = kListenerThreads});
  EXPECT_EQ(listener_->refused_connections(), 0u);
  // Busy connections never make way: with every place held by a request
  // being answered, the thread left takes each new one and refuses it; a
  // cap per thread would let them in.
  auto held = post_at_gate({"a", "b", "c"});
  Gate& gate = Gate::instance();
  ASSERT_TRUE(gate.wait_until([&] { return gate.waiting == static_cast<int>(kCap); }));
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(is_answered(port_)) << i;
  EXPECT_EQ(listener_->refused_connections(), 8u);
  EXPECT_EQ(listener_->evicted_connections(), 0u);
  gate.release();
  for (auto& reply : held) EXPECT_EQ(reply.get().status, 200);
  bool answered = false;
  for (int i = 0; i < 400 && !answered; ++i) {
    answered = is_answered(port_);
    if (!answered) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(answered);
}

TEST_F(HttpListenerTest, EveryThreadEndsSlowAndSilentClientsAtTheTimeout) {
  start({.connection_timeout = 1s, .threads = kListenerThreads});
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    // Half send part of a request, half nothing at all (which the kernel
    // holds back from every thread for a while first).
    if (i % 2 == 0) {
      ASSERT_TRUE(slow.back()->send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"));
    }
  }
  for (auto& c : slow) EXPECT_EQ(c->read_all(), "");  // closed, no "(timed out)" of our own
  EXPECT_TRUE(is_answered(port_));
}

TEST_F(HttpListenerTest, StopEndsTheThreadsAndTheSockets) {
  // A listener started and ended first, so threads a run-time starts once
  // with the first thread of the process (ThreadSanitizer's own) are counted.
  start({});
  listener_->stop();
  const int before = threads_of_this_process();
  start({.threads = kListenerThreads});
  EXPECT_TRUE(is_answered(port_));
  EXPECT_GE(threads_of_this_process(), before + static_cast<int>(kListenerThreads));
  listener_->stop();
  EXPECT_FALSE(listener_->running());
  EXPECT_EQ(threads_of_this_process(), before);
  EXPECT_EQ(listening_on(port_).sockets, 0);
}

// The body of an answer, after its headers.
std::string body_of(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "<no answer>" : answer.substr(end + 4);
}

std::string post_request(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST_F(HttpListenerTest, KeepAliveServesRequestAfterRequestOnOneConnection) {
  start({.threads = kListenerThreads, .keep_alive = 30s});
  RawConnection c(port_);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.send(post_request("/", "press " + std::to_string(i))));
    const std::string answer = c.read_answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_EQ(body_of(answer), "press " + std::to_string(i));
  }
  // Both sent before either answer is read: answered whole, in order.
  ASSERT_TRUE(c.send(post_request("/", "first") + post_request("/", "second")));
  EXPECT_EQ(body_of(c.read_answer()), "first");
  EXPECT_EQ(body_of(c.read_answer()), "second");
  // A client may still ask for the connection to end.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(c.read_answer().find("Connection: close"), std::string::npos);
  EXPECT_EQ(c.read_all(), "");
}

TEST_F(HttpListenerTest, WithoutKeepAliveEachAnswerClosesItsConnection) {
  start({.threads = kListenerThreads});
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    RawConnection c(port_);
    ASSERT_TRUE(c.send("GET / " + std::string(version) + "\r\nHost: x\r\n\r\n"));
    const std::string answer = c.read_answer();
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(c.read_all(), "");  // closed after it
  }
}

TEST_F(HttpListenerTest, KeepAliveEndsAnIdleConnectionAtItsLimit) {
  start({.connection_timeout = 30s, .threads = 1, .keep_alive = 1s});
  RawConnection kept(port_), old(port_);
  ASSERT_TRUE(kept.send(get_request("/")));
  EXPECT_EQ(kept.read_answer().rfind("HTTP/1.1 200", 0), 0u);
  // HTTP/1.0 is answered and closed, keep-alive or not.
  ASSERT_TRUE(old.send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_NE(old.read_answer().find("Connection: close"), std::string::npos);
  EXPECT_EQ(old.read_all(), "");
  const auto idle_since = std::chrono::steady_clock::now();
  EXPECT_EQ(kept.read_all(), "");  // closed by the server, well before our own bound
  EXPECT_LT(std::chrono::steady_clock::now() - idle_since, 15s);
}

TEST_F(HttpListenerTest, AtTheCapTheLongestIdleKeptConnectionMakesWay) {
  constexpr unsigned kCap = 2;
  start({.max_connections = kCap, .threads = kListenerThreads, .keep_alive = 30s});
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (unsigned i = 0; i < kCap; ++i) {
    kept.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(kept.back()->send(get_request("/")));
    EXPECT_EQ(kept.back()->read_answer().rfind("HTTP/1.1 200", 0), 0u);
  }
  EXPECT_TRUE(is_answered(port_));  // in the place of the first kept one
  EXPECT_EQ(kept[0]->read_all(), "");
  EXPECT_EQ(listener_->evicted_connections(), 1u);
  EXPECT_EQ(listener_->refused_connections(), 0u);
  ASSERT_TRUE(kept[1]->send(get_request("/")));  // the other still serves
  EXPECT_EQ(kept[1]->read_answer().rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HttpListenerTest, StopDoesNotWaitForIdleKeptConnections) {
  start({.threads = kListenerThreads, .drain_time = 20s, .keep_alive = 30s});
  RawConnection kept(port_);
  ASSERT_TRUE(kept.send(get_request("/")));
  EXPECT_EQ(kept.read_answer().rfind("HTTP/1.1 200", 0), 0u);
  const auto before = std::chrono::steady_clock::now();
  listener_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(kept.read_all(), "");
}

}  // namespace
}  // namespace quorvia::web
