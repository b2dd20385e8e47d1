#include "web/http_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/web/http_client.h"
#include "tests/web/recording_doubles.h"
#include "web/error_page.h"
#include "web/web_layer.h"

namespace quorvia::web {
namespace {

using namespace std::chrono_literals;
using testing::field_value;
using testing::form_body;
using testing::Reply;
using testing::send_request;

// Where a press waits until the test opens it: the press keeps its session
// busy, and the thread serving it, for as long as the test needs.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
  std::set<std::thread::id> threads;  // of the handlers that waited at once

  static Gate& instance() {
    static Gate gate;
    return gate;
  }
  void reset() {
    std::lock_guard lock(mutex);
    open = false;
    waiting = 0;
    threads.clear();
  }
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    --waiting;
  }
  // Whether `ready` came true within a bound far beyond any wait it takes.
  template <class Ready>
  bool wait_until(Ready ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return ready(); });
  }
  int waiting_now() {
    std::lock_guard lock(mutex);
    return waiting;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

void wait_at_gate(TIWAppForm& /*form*/, TIWButton& /*sender*/) {
  Gate::instance().pass();
}

constexpr TIWEditSettings field(std::string_view name, int tab_order) {
  TIWEditSettings s{};
  s.Control.Kind = ControlKind::Edit;
  s.Control.Name = name;
  s.Control.TabOrder = tab_order;
  return s;
}
constexpr TIWEditSettings kA = field("A", 0);
constexpr TIWEditSettings kB = field("B", 1);

constexpr TIWButtonSettings kGateButton = [] {
  TIWButtonSettings s{};
  s.Control.Kind = ControlKind::Button;
  s.Control.Name = "Gate";
  s.Control.TabOrder = 2;
  s.Caption = "Gate";
  s.OnClick = &wait_at_gate;
  return s;
}();

// Two fields, so a press shows it ran on its own session's page, and a
// button whose handler waits at the gate.
class GatedForm : public testing::RecordingForm {
 public:
  TIWEdit A{*this, kA};
  TIWEdit B{*this, kB};
  TIWButton GateButton{*this, kGateButton};
};

// A raw TCP connection to the listener, for what a client library hides.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{20, 0};  // a bound on a hang, never reached when all is well
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view text) const {
    return connected_ &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything until the server closes: "" when it closed (or reset) without
  // an answer.
  std::string read_all() const {
    std::string all;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return n < 0 && errno != ECONNRESET ? "(timed out)" + all : all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Whether a whole request on a connection of its own gets a redirect.
bool start_is_answered(int port) {
  const RawConnection c(port);
  c.send("GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: " + std::string(testing::kGecko) + "\r\n\r\n");
  const std::string answer = c.read_all();
  return answer.rfind("HTTP/1.1 302", 0) == 0;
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
int listening_sockets(int port) {
  return listening_on(port).sockets;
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
  // A test that fails with a press still at the gate must not hang.
  void TearDown() override {
    Gate::instance().release();
    layer_.reset();
    testing::events().take();
  }

  void start(ListenerLimits limits, FormClass form = &testing::new_recording_form) {
    Gate::instance().reset();
    layer_ = std::make_unique<WebLayer>(WebLayerOptions{.limits = limits});
    layer_->create_controller(&construct<testing::RecordingController, TIWServerControllerBase>,
                              form);
    layer_->controller().TemplateDir = "/nonexistent/";
    layer_->start_listener();
    base_ = "http://127.0.0.1:" + std::to_string(layer_->port());
  }
  void start_gated(ListenerLimits limits) { start(limits, &construct<GatedForm, TIWAppForm>); }

  // Starts a session and returns its identifier.
  std::string new_session() {
    const Reply reply = send_request({.url = base_ + "/"});
    EXPECT_EQ(reply.status, 302);
    const std::string location = reply.header("location");
    const std::size_t at = location.rfind('/');
    return at == std::string::npos ? std::string() : location.substr(at + 1);
  }

  Reply get(const std::string& path) { return send_request({.url = base_ + path}); }

  Reply press(const std::string& path, const std::vector<std::pair<std::string, std::string>>& f) {
    return send_request({.method = "POST", .url = base_ + path, .body = form_body(f)});
  }

  std::string error_body(std::string_view message) const {
    return error_page(message, layer_->controller().Description, layer_->controller().TemplateDir);
  }

  std::unique_ptr<WebLayer> layer_;
  std::string base_;
};

TEST_F(HttpListenerTest, ThreadsShareASocketInFoursAndEveryOneServes) {
  // Presses are held at the gate until every thread holds one: a thread that
  // holds one takes no more connections, so within a group the next goes to
  // an idle thread. Over the groups' sockets the kernel spreads connections
  // by hash, so there are four presses a thread: a group then gets fewer
  // presses than it has threads about once in 5,000 runs at worst.
  for (const unsigned threads : {1u, kListenerThreads, 5u, 0u}) {
    const unsigned expected = threads == 0 ? usable_cpus() : threads;
    const unsigned presses_count = expected <= 4 ? expected : 4 * expected;
    SCOPED_TRACE(threads);
    start_gated({.threads = threads});
    EXPECT_EQ(listening_sockets(layer_->port()), static_cast<int>((expected + 3) / 4));
    std::vector<std::string> ids;
    for (unsigned i = 0; i < presses_count; ++i) ids.push_back(new_session());
    std::vector<std::future<Reply>> presses;
    for (const std::string& id : ids) {
      presses.push_back(std::async(std::launch::async, [this, id] {
        return press("/EXEC/0/" + id, {{"A", id}, {"IW_Action", "GATE"}});
      }));
    }
    Gate& gate = Gate::instance();
    EXPECT_TRUE(gate.wait_until([&] { return gate.threads.size() == expected; }));
    gate.release();
    for (std::size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(field_value(presses[i].get().body, "A"), ids[i]);
    layer_.reset();
  }
}

TEST_F(HttpListenerTest, SessionsPressInParallelAcrossThreads) {
  start_gated({.threads = kListenerThreads});
  constexpr int kSessions = 16;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) ids.push_back(new_session());
  std::vector<std::future<Reply>> presses;
  for (int i = 0; i < kSessions; ++i) {
    presses.push_back(std::async(std::launch::async, [this, &ids, i] {
      return press("/EXEC/0/" + ids[static_cast<std::size_t>(i)],
                   {{"A", std::to_string(i)}, {"B", "x"}, {"IW_Action", "GATE"}});
    }));
  }
  // Each thread holding a press leaves the next connection to the others.
  Gate& gate = Gate::instance();
  EXPECT_TRUE(gate.wait_until([&] { return gate.threads.size() == kListenerThreads; }));
  gate.release();
  for (int i = 0; i < kSessions; ++i) {
    const Reply page = presses[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(field_value(page.body, "A"), std::to_string(i));
    EXPECT_EQ(field_value(page.body, "B"), "x");
  }
  EXPECT_EQ(layer_->session_count(), static_cast<std::size_t>(kSessions));
}

TEST_F(HttpListenerTest, ABusySessionIsAnsweredAtOnceAndGoesOn) {
  start_gated({.threads = kListenerThreads});
  const std::string id = new_session(), other = new_session();
  auto busy = std::async(std::launch::async, [&] {
    return press("/EXEC/0/" + id, {{"A", "7"}, {"IW_Action", "GATE"}});
  });
  Gate& gate = Gate::instance();
  ASSERT_TRUE(gate.wait_until([&] { return gate.waiting == 1; }));

  // The thread holding the press takes no connection meanwhile: every
  // request goes to another thread and is refused at once.
  std::vector<std::future<Reply>> again;
  for (int i = 0; i < 8; ++i)
    again.push_back(std::async(std::launch::async, [&] { return get("/EXEC/1/" + id); }));
  for (auto& reply : again) EXPECT_EQ(reply.get().body, error_body(kSessionNotFound));
  EXPECT_EQ(gate.waiting_now(), 1);  // the press itself is still waiting, untouched

  gate.release();
  const Reply page = busy.get();
  EXPECT_EQ(field_value(page.body, "A"), "7");
  const Reply next = get("/EXEC/1/" + other);
  EXPECT_EQ(next.status, 200);
}

TEST_F(HttpListenerTest, TheConnectionCapHoldsForTheWholeListener) {
  constexpr unsigned kCap = 3;
  start({.max_connections = kCap, .threads = kListenerThreads});
  const int port = layer_->port();
  {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (unsigned i = 0; i < kCap; ++i) {
      held.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\n"));  // and never the rest
    }
    // Once the held ones are accepted, whichever thread takes a new one
    // refuses it; a cap per thread would let most of them in.
    for (int i = 0; i < 4000 && listening_on(port).waiting != 0; ++i)
      std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(start_is_answered(port)) << i;
  }
  bool answered = false;
  for (int i = 0; i < 400 && !answered; ++i) {
    answered = start_is_answered(port);
    if (!answered) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(answered);
}

TEST_F(HttpListenerTest, EveryThreadEndsSlowClientsAtTheTimeout) {
  start({.connection_timeout = 1s, .threads = kListenerThreads});
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawConnection>(layer_->port()));
    ASSERT_TRUE(slow.back()->send("POST /EXEC/0/X HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"));
  }
  for (auto& c : slow) EXPECT_EQ(c->read_all(), "");  // closed, no "(timed out)" of our own
  EXPECT_TRUE(start_is_answered(layer_->port()));
}

TEST_F(HttpListenerTest, ShutdownEndsEverySessionAndTheThreads) {
  // A listener started and ended first, so threads a run-time starts once
  // with the first thread of the process (ThreadSanitizer's own) are counted.
  start({});
  layer_.reset();
  const int before = threads_of_this_process();
  start({.threads = kListenerThreads});
  for (int i = 0; i < 5; ++i) new_session();
  EXPECT_GE(threads_of_this_process(), before + static_cast<int>(kListenerThreads));
  const int port = layer_->port();
  layer_->shutdown();
  EXPECT_EQ(layer_->session_count(), 0u);
  EXPECT_EQ(threads_of_this_process(), before);
  EXPECT_EQ(listening_sockets(port), 0);
}

}  // namespace
}  // namespace quorvia::web
