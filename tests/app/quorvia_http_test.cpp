// The application end to end: the real listener on a loopback port, the
// calculator page and its controller, a real HTTP client.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

#include "app/quorvia.h"
#include "app/server_controller.h"
#include "tests/web/http_client.h"
#include "web/error_page.h"
#include "web/iw_control.h"
#include "web/web_layer.h"

namespace quorvia::app {
namespace {

using namespace quorvia::web;

using namespace std::chrono_literals;
using testing::alert_text;
using testing::field_value;
using testing::form_action;
using testing::form_body;
using testing::Reply;
using testing::Request;
using testing::send_request;

// A steady clock the test moves by hand.
struct ManualClock {
  std::atomic<std::int64_t> offset_ns{0};
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now() const {
    return base + std::chrono::nanoseconds(offset_ns.load());
  }
  void advance(std::chrono::nanoseconds by) { offset_ns += by.count(); }
};

// The calculator page with one more button, whose handler waits at a gate
// until the test opens it: the press keeps its session busy, and its thread
// serving it, for as long as the test needs.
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
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

void wait_at_gate(TIWAppForm&, TIWButton&) {
  Gate::instance().pass();
}

const TIWButtonSettings kGateButton = [] {
  TIWButtonSettings s;
  s.Control.Kind = ControlKind::Button;
  s.Control.Name = "IWGate";
  s.Control.Left = 300;
  s.Control.TabOrder = 99;
  s.Caption = "Gate";
  s.OnClick = &wait_at_gate;
  return s;
}();

class GatedQuorvia : public TQuorvia {
 public:
  TIWButton IWGate{*this, kGateButton};
};

// A raw TCP connection to the listener, for what a client library hides.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

  bool send(std::string_view text) {
    return connected_ &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything until the server closes: "" when it closed (or reset) without
  // an answer.
  std::string read_all() {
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
  RawConnection c(port);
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

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // A test that fails with a press still at the gate must not hang.
  void TearDown() override {
    Gate::instance().release();
    layer_.reset();
  }

  void start(ListenerLimits limits) {
    WebLayerOptions options;
    options.clock = [this] { return clock_.now(); };
    options.sweep_period = 5ms;
    options.limits = limits;
    layer_ = std::make_unique<WebLayer>(options);
    layer_->create_controller(&construct<TIWServerController, TIWServerControllerBase>,
                              &construct<TQuorvia, TIWAppForm>);
    layer_->start_listener();
    base_ = "http://127.0.0.1:" + std::to_string(layer_->port());
  }

  // The same with the gated page as the main form.
  void start_gated(ListenerLimits limits) {
    Gate::instance().reset();
    WebLayerOptions options;
    options.clock = [this] { return clock_.now(); };
    options.limits = limits;
    layer_ = std::make_unique<WebLayer>(options);
    layer_->create_controller(&construct<TIWServerController, TIWServerControllerBase>,
                              &construct<GatedQuorvia, TIWAppForm>);
    layer_->start_listener();
    base_ = "http://127.0.0.1:" + std::to_string(layer_->port());
  }

  // Starts a session and returns its identifier.
  std::string new_session(const std::string& ua = testing::kGecko) {
    Request r{.url = base_ + "/", .user_agent = ua};
    const Reply reply = send_request(r);
    EXPECT_EQ(reply.status, 302);
    const std::string location = reply.header("location");
    const std::size_t at = location.rfind('/');
    return at == std::string::npos ? std::string() : location.substr(at + 1);
  }

  Reply get(const std::string& path, const std::string& ua = testing::kGecko) {
    return send_request({.url = base_ + path, .user_agent = ua});
  }

  Reply press(const std::string& path, const std::vector<std::pair<std::string, std::string>>& f) {
    return send_request({.method = "POST", .url = base_ + path, .body = form_body(f)});
  }

  static std::string error_body(std::string_view message) {
    return error_page(message, "My Intraweb Application", "/nonexistent/");
  }

  ManualClock clock_;
  std::unique_ptr<WebLayer> layer_;
  std::string base_;
};

TEST_F(HttpTest, StartRedirectsToTheFirstPageWithAnAbsoluteTarget) {
  const Reply reply = get("/");
  EXPECT_EQ(reply.status, 302);
  const std::string location = reply.header("location");
  const std::string prefix = "http://127.0.0.1:" + std::to_string(layer_->port()) + "/EXEC/0/";
  EXPECT_EQ(location.substr(0, prefix.size()), prefix);
  EXPECT_EQ(location.size(), prefix.size() + 24);
  EXPECT_EQ(location.find_first_not_of("0123456789ABCDEF", prefix.size()), std::string::npos)
      << location;
  EXPECT_EQ(reply.header("cache-control"), "no-cache");
  EXPECT_FALSE(reply.has_header("expires"));
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_EQ(layer_->session_count(), 1u);
}

TEST_F(HttpTest, RedirectTargetFollowsTheHostHeaderAndCarriesTheQuery) {
  const std::string port = std::to_string(layer_->port());
  struct Case {
    std::string host_header, query, expected_prefix, expected_suffix;
  } cases[] = {
      {"Host:", "", "/EXEC/0/", ""},
      {"Host: calc.example", "", "http://calc.example:" + port + "/EXEC/0/", ""},
      {"Host: calc.example:80", "", "http://calc.example/EXEC/0/", ""},
      {"Host: calc.example:8080", "?a=1&b=%20x", "http://calc.example:8080/EXEC/0/", "?a=1&b=%20x"},
      {"Host: [::1]:9000", "", "http://[::1]:9000/EXEC/0/", ""},
      {"Host:", "?q", "/EXEC/0/", "?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_header + c.query);
    const Reply reply = send_request({.url = base_ + "/" + c.query, .headers = {c.host_header}});
    ASSERT_EQ(reply.status, 302);
    const std::string location = reply.header("location");
    ASSERT_EQ(location.size(), c.expected_prefix.size() + 24 + c.expected_suffix.size());
    EXPECT_EQ(location.substr(0, c.expected_prefix.size()), c.expected_prefix);
    EXPECT_EQ(location.substr(location.size() - c.expected_suffix.size()), c.expected_suffix);
  }
}

TEST_F(HttpTest, PressesRunOnTheSessionsPage) {
  const std::string id = new_session();
  Reply page = get("/EXEC/0/" + id);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), "");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "");
  EXPECT_EQ(form_action(page.body), "/EXEC/1/" + id);
  EXPECT_EQ(page.header("cache-control"), "max-age=3600");
  EXPECT_TRUE(page.has_header("expires"));
  EXPECT_EQ(alert_text(page.body), "<none>");

  page = press("/EXEC/1/" + id, {{"IWEDIT1", "2"},
                                 {"IWEDIT2", "3"},
                                 {"IWEDIT3", "x"},
                                 {"IW_Action", "IWBUTTON1"},
                                 {"IW_ActionParam", ""}});
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), "2");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "5");
  EXPECT_EQ(form_action(page.body), "/EXEC/2/" + id);
  EXPECT_EQ(alert_text(page.body), "<none>");

  // Names ignoring case.
  page = press("/EXEC/2/" + id, {{"iwedit1", "7"}, {"IwEdit2", "8"}, {"iw_action", "iwbutton1"}});
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "15");

  // A fault: the texts stay as submitted and the alert carries the message.
  const std::string markup = "<a href=\"x\">&'\\";
  page =
      press("/EXEC/3/" + id,
            {{"IWEDIT1", markup}, {"IWEDIT2", "3"}, {"IWEDIT3", "9"}, {"IW_Action", "IWBUTTON1"}});
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), markup);
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "9");
  EXPECT_EQ(alert_text(page.body), "'" + markup + "' is not a valid floating point value");

  // A NUL in a hand-made body: the alert carries the whole message.
  page = send_request({.method = "POST",
                       .url = base_ + "/EXEC/4/" + id,
                       .body = "IWEDIT1=q%00z&IWEDIT2=3&IW_Action=IWBUTTON1"});
  EXPECT_EQ(alert_text(page.body), std::string("'q\0z' is not a valid floating point value", 41));
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), std::string("q\0z", 3));

  // "/" by zero is quiet; a missing result field is emptied first.
  page = press("/EXEC/5/" + id, {{"IWEDIT1", "1"}, {"IWEDIT2", "0"}, {"IW_Action", "IWBUTTON4"}});
  EXPECT_EQ(alert_text(page.body), "<none>");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "");

  const std::string long_text(700, '7');
  page = press(
      "/EXEC/6/" + id,
      {{"IWEDIT1", long_text}, {"IWEDIT2", ""}, {"IWEDIT3", "r"}, {"IW_Action", "IWBUTTON20"}});
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), "");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "");
  page = press("/EXEC/7/" + id, {{"IWEDIT1", long_text}, {"IW_Action", "IWEDIT1"}});
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), long_text);
  EXPECT_EQ(form_action(page.body), "/EXEC/8/" + id);
}

TEST_F(HttpTest, AnOldTrackGetsTheResyncAlertAndChangesNothing) {
  const std::string id = new_session();
  get("/EXEC/0/" + id);
  Reply page =
      press("/EXEC/1/" + id, {{"IWEDIT1", "2"}, {"IWEDIT2", "3"}, {"IW_Action", "IWBUTTON1"}});
  ASSERT_EQ(field_value(page.body, "IWEDIT3"), "5");

  page = press("/EXEC/1/" + id, {{"IWEDIT1", "4"}, {"IWEDIT2", "4"}, {"IW_Action", "IWBUTTON1"}});
  EXPECT_EQ(alert_text(page.body), kResyncWarning);
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), "2");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "5");
  EXPECT_EQ(form_action(page.body), "/EXEC/2/" + id);

  // The identifier in lower case names the same session.
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  page = get("/exec/2/" + lower);
  EXPECT_EQ(alert_text(page.body), "<none>");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "5");
  EXPECT_EQ(form_action(page.body), "/EXEC/3/" + id);
}

TEST_F(HttpTest, AnUnreadableTrackCountsAsZero) {
  const std::string id = new_session();
  Reply page = get("/EXEC/first/" + id);
  EXPECT_EQ(alert_text(page.body), "<none>");
  EXPECT_EQ(form_action(page.body), "/EXEC/1/" + id);
  page = get("/EXEC/first/" + id);
  EXPECT_EQ(alert_text(page.body), kResyncWarning);
  // Hexadecimal and blanks read like an integer field.
  page = get("/EXEC/$1/" + id);
  EXPECT_EQ(alert_text(page.body), "<none>");
  EXPECT_EQ(form_action(page.body), "/EXEC/2/" + id);
}

TEST_F(HttpTest, UnusableRequestsGetTheErrorPage) {
  const std::string id = new_session();
  struct Case {
    std::string path, ua, message;
  } cases[] = {
      {"/EXEC/0/0123456789ABCDEF01234567", testing::kGecko, std::string(kSessionNotFound)},
      {"/EXEC/0/" + id + "0", testing::kGecko, std::string(kSessionNotFound)},
      {"/EXEC/0", testing::kGecko, std::string(kSessionNotFound)},
      {"/EXEC/0/" + id, testing::kMsie6, std::string(kBrowserChanged)},
      {"/nothing/here", testing::kGecko, std::string(kInvalidCommand)},
      {"/", "Mozilla/5.0 (X11) gecko OPERA/9.80",
       browser_refused_message(brOpera, {brIE, brNetscape6})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.ua);
    const Reply reply = get(c.path, c.ua);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, error_body(c.message));
    EXPECT_FALSE(reply.has_header("cache-control"));
    EXPECT_FALSE(reply.has_header("expires"));
    EXPECT_EQ(reply.header("connection"), "close");
  }
  // The changed browser left the session as it was: track 0 is still current.
  const Reply page = get("/EXEC/0/" + id);
  EXPECT_EQ(alert_text(page.body), "<none>");
  EXPECT_EQ(form_action(page.body), "/EXEC/1/" + id);
  EXPECT_EQ(layer_->session_count(), 1u);
}

TEST_F(HttpTest, RefusedBrowsersGetTheBrowserMessage) {
  const std::string required =
      ".\r\nOne of the following browsers is required:\r\n* Internet Explorer\r\n"
      "* Netscape 6 (Gecko)\r\n";
  struct Case {
    const char* ua;
    const char* refused_as;  // nullptr: a session starts
  } cases[] = {
      {"Opera/9.80 (X11; Linux x86_64) Presto Gecko", "Opera"},
      {"Mozilla/2.0 (compatible; MSIE 3.02; Windows 95)", "Unknown or Unrecognized"},
      {"Wget/1.21", "Unknown or Unrecognized"},
      {"Mozilla/4.0 (compatible; MSIE 4.01; Windows 98)", nullptr},
      {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ua);
    const Reply reply = get("/", c.ua);
    if (c.refused_as == nullptr) {
      EXPECT_EQ(reply.status, 302);
    } else {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body,
                error_body(std::string("Your browser was detected as ") + c.refused_as + required));
    }
  }
  EXPECT_EQ(layer_->session_count(), 2u);
}

TEST_F(HttpTest, ErrorPageComesFromTheTemplateWhenThereIsOne) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quorvia-template-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "IWError.html") << "<b>{%content%}</b> in {%AppName%}; {%CONTENT%}";
  layer_->controller().TemplateDir = dir.string() + "/";
  const Reply reply = get("/EXEC/0/<gone>");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(reply.body, std::string("<b>") + std::string(kSessionNotFound) +
                            "</b> in My Intraweb Application; " + std::string(kSessionNotFound));
}

TEST_F(HttpTest, SessionsAreIndependent) {
  const std::string a = new_session(), b = new_session();
  ASSERT_NE(a, b);
  press("/EXEC/0/" + a, {{"IWEDIT1", "2"}, {"IWEDIT2", "2"}, {"IW_Action", "IWBUTTON3"}});
  const Reply page_b = get("/EXEC/0/" + b);
  EXPECT_EQ(field_value(page_b.body, "IWEDIT1"), "");
  EXPECT_EQ(field_value(page_b.body, "IWEDIT3"), "");
  const Reply page_a = get("/EXEC/1/" + a);
  EXPECT_EQ(field_value(page_a.body, "IWEDIT3"), "4");
}

TEST_F(HttpTest, IdleSessionsExpireAfterTheTimeout) {
  const std::string id = new_session();
  get("/EXEC/0/" + id);
  clock_.advance(9min + 59s);
  std::this_thread::sleep_for(30ms);  // several sweeps see it
  Reply page =
      press("/EXEC/1/" + id, {{"IWEDIT1", "1"}, {"IWEDIT2", "1"}, {"IW_Action", "IWBUTTON1"}});
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "2");

  clock_.advance(12min);
  for (int i = 0; i < 400 && layer_->session_count() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(layer_->session_count(), 0u);
  EXPECT_EQ(get("/EXEC/2/" + id).body, error_body(kSessionNotFound));

  const std::string fresh = new_session();
  page = get("/EXEC/0/" + fresh);
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), "");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "");
}

TEST_F(HttpTest, AnOversizedBodyIsRefusedAndTheSessionGoesOn) {
  const std::string id = new_session();
  const std::string huge(ListenerLimits{}.max_body_bytes + 1, 'a');
  Reply reply =
      send_request({.method = "POST", .url = base_ + "/EXEC/0/" + id, .body = "IWEDIT1=" + huge});
  EXPECT_EQ(reply.body, error_body(kRequestTooLarge));
  // Sent at once, without waiting for the server's go-ahead.
  reply = send_request({.method = "POST",
                        .url = base_ + "/EXEC/0/" + id,
                        .body = "IWEDIT1=" + huge,
                        .headers = {"Expect:"}});
  EXPECT_EQ(reply.body, error_body(kRequestTooLarge)) << curl_easy_strerror(reply.error);
  // Sent in chunks, so the length is only known once it is over.
  reply = send_request({.method = "POST",
                        .url = base_ + "/EXEC/0/" + id,
                        .body = "IWEDIT1=" + huge,
                        .headers = {"Transfer-Encoding: chunked"}});
  EXPECT_EQ(reply.body, error_body(kRequestTooLarge));

  const Reply page =
      press("/EXEC/0/" + id, {{"IWEDIT1", "2"}, {"IWEDIT2", "3"}, {"IW_Action", "IWBUTTON3"}});
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "6");
}

TEST_F(HttpTest, OversizedHeadersAreRefusedAndTheServerGoesOn) {
  const Reply reply =
      send_request({.url = base_ + "/", .headers = {"X-Padding: " + std::string(100000, 'p')}});
  EXPECT_NE(reply.status, 302);
  EXPECT_EQ(get("/").status, 302);
}

TEST_F(HttpTest, TheChosenPortIsWrittenBackAndATakenPortIsRefused) {
  ASSERT_GT(layer_->port(), 0);
  EXPECT_EQ(layer_->controller().Port, layer_->port());

  WebLayer second;
  second.create_controller(&construct<TIWServerController, TIWServerControllerBase>,
                           &construct<TQuorvia, TIWAppForm>);
  second.controller().Port = layer_->port();
  try {
    second.start_listener();
    FAIL() << "a taken port was accepted";
  } catch (const ListenError& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
}

TEST_F(HttpTest, AStoppedListenerAnswersNothing) {
  const std::string id = new_session();
  layer_->shutdown();
  EXPECT_EQ(layer_->session_count(), 0u);
  const Reply reply = get("/EXEC/0/" + id);
  EXPECT_NE(reply.error, CURLE_OK);
}

TEST_F(HttpTest, EveryThreadListensOnTheChosenPort) {
  start({.threads = kListenerThreads});
  EXPECT_EQ(listening_sockets(layer_->port()), static_cast<int>(kListenerThreads));
  // And the default: one thread per usable CPU.
  layer_.reset();
  start({});
  EXPECT_EQ(listening_sockets(layer_->port()), static_cast<int>(usable_cpus()));
  EXPECT_TRUE(start_is_answered(layer_->port()));
}

TEST_F(HttpTest, SessionsPressInParallelAcrossThreads) {
  start_gated({.threads = kListenerThreads});
  constexpr int kSessions = 16;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) ids.push_back(new_session());
  std::vector<std::future<Reply>> presses;
  for (int i = 0; i < kSessions; ++i) {
    presses.push_back(std::async(std::launch::async, [this, &ids, i] {
      return press("/EXEC/0/" + ids[static_cast<std::size_t>(i)],
                   {{"IWEDIT1", std::to_string(i)}, {"IWEDIT2", "x"}, {"IW_Action", "IWGATE"}});
    }));
  }
  // Connections land on the threads as the kernel spreads them; sixteen on
  // one thread of four is a chance of one in 4^15.
  Gate& gate = Gate::instance();
  EXPECT_TRUE(gate.wait_until([&] { return gate.threads.size() >= 2 && gate.waiting >= 2; }));
  gate.release();
  for (int i = 0; i < kSessions; ++i) {
    const Reply page = presses[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(field_value(page.body, "IWEDIT1"), std::to_string(i));
    EXPECT_EQ(field_value(page.body, "IWEDIT2"), "x");
  }
  EXPECT_EQ(layer_->session_count(), static_cast<std::size_t>(kSessions));
}

TEST_F(HttpTest, ABusySessionIsAnsweredAtOnceAndGoesOn) {
  start_gated({.threads = kListenerThreads});
  const std::string id = new_session(), other = new_session();
  auto busy = std::async(std::launch::async, [&] {
    return press("/EXEC/0/" + id, {{"IWEDIT1", "7"}, {"IW_Action", "IWGATE"}});
  });
  Gate& gate = Gate::instance();
  ASSERT_TRUE(gate.wait_until([&] { return gate.waiting == 1; }));

  // A request that lands on the busy press's own thread waits for it; one
  // of eight on other threads is answered while the press still waits.
  std::vector<std::future<Reply>> again;
  for (int i = 0; i < 8; ++i)
    again.push_back(std::async(std::launch::async, [&] { return get("/EXEC/1/" + id); }));
  bool one_answered = false;
  for (int spins = 0; spins < 4000 && !one_answered; ++spins) {
    for (auto& reply : again) one_answered |= reply.wait_for(5ms) == std::future_status::ready;
  }
  ASSERT_TRUE(one_answered);
  for (auto& reply : again) {
    if (reply.wait_for(0s) == std::future_status::ready) {
      EXPECT_EQ(reply.get().body, error_body(kSessionNotFound));
    }
  }
  EXPECT_EQ(gate.waiting, 1);  // the press itself is still waiting, untouched

  gate.release();
  const Reply page = busy.get();
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), "7");
  const Reply next = get("/EXEC/1/" + other);
  EXPECT_EQ(next.status, 200);
  for (auto& reply : again) {
    if (reply.valid()) reply.get();
  }
}

TEST_F(HttpTest, TheConnectionCapHoldsForTheWholeListener) {
  constexpr unsigned kCap = 3;
  start({.max_connections = kCap, .threads = kListenerThreads});
  const int port = layer_->port();
  {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (unsigned i = 0; i < kCap; ++i) {
      held.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\n"));  // and never the rest
    }
    // Once the held ones are accepted, whatever thread a new one lands on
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

TEST_F(HttpTest, EveryThreadEndsSlowClientsAtTheTimeout) {
  start({.connection_timeout = 1s, .threads = kListenerThreads});
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawConnection>(layer_->port()));
    ASSERT_TRUE(slow.back()->send("POST /EXEC/0/X HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"));
  }
  for (auto& c : slow) EXPECT_EQ(c->read_all(), "");  // closed, no "(timed out)" of our own
  EXPECT_TRUE(start_is_answered(layer_->port()));
}

TEST_F(HttpTest, ShutdownEndsEverySessionAndTheThreads) {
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
}  // namespace quorvia::app
