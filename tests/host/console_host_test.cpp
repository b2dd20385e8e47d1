/*
 * Runs a ConsoleHost on a worker thread, with pipes for its terminal and a fake server behind it.
 * The test thread types commands into one pipe, waits for expected text on the others, changes the
 * fake's counts or signals its own process. The host's exit status comes back through a future.
 * Signals must be blocked before a thread starts, and saved options must be on disk before start()
 * builds the host's state.
 */
#include "host/console/console_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/host/fake_server.h"

namespace quorvia::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A console host on pipes, run on a thread of its own.
class ConsoleHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before start() makes a thread, which inherits the mask. Unblocked, a SIGTERM sent with
    // kill would take its default action and end the test program.
    block_host_signals();
    dir_ = fs::temp_directory_path() / ("quorvia-console-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    prefs_ = (dir_ / "quorvia.iwb").string();
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err_, O_CLOEXEC), 0);
  }
  void TearDown() override {
    // Closes the test's ends of the pipes; the host's thread closes the other three. A test that
    // closes in_[1] itself must put an open descriptor back, or this would close the number twice.
    for (int fd : {in_[1], out_[0], err_[0]}) ::close(fd);
    fs::remove_all(dir_);
  }

  void start(bool interactive, std::vector<std::string> args = {}, Drain* drain = nullptr) {
    signals_ = std::make_unique<SignalEvents>();
    state_ = std::make_unique<InteractiveHostState>(server_, prefs_, "Quorvia 1.0.0");
    std::FILE* out = ::fdopen(out_[1], "w");
    std::FILE* err = ::fdopen(err_[1], "w");
    host_ = std::make_unique<ConsoleHost>(*state_, server_, parse_settings(args), *signals_,
                                          ConsoleIo{in_[0], out, err, interactive}, drain);
    // The thread owns the host's pipe ends once run() is over. Closing them gives the reader an
    // end of file, so a wait for text that never comes fails at once instead of after 5 s.
    result_ = std::async(std::launch::async, [this, out, err] {
      int status = -1;
      try {
        status = host_->run();
      } catch (...) {
        // An exception becomes -2, so a failed start can be told from an exit status and from the
        // -3 of finished().
        status = -2;
      }
      std::fclose(out);
      std::fclose(err);
      ::close(in_[0]);
      return status;
    });
  }

  // Reads fd until its text so far contains want; false after 5 s.
  static bool read_until(int fd, std::string& text, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Text read earlier stays in the buffer and counts: a string seen before is found again
    // without a read. To prove that something new was printed, a test must ask for text that is
    // not there yet.
    while (text.find(want) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The 5 s cover the whole wait, not each read, so each poll gets only the time that is left.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool out_has(const std::string& want) { return read_until(out_[0], out_text_, want); }
  bool err_has(const std::string& want) { return read_until(err_[0], err_text_, want); }
  void type(const std::string& text) {
    ASSERT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int finished() {
    // A host still running after 5 s gives -3. The future is used up by get(), so a test can take
    // the status only once.
    if (result_.wait_for(5s) != std::future_status::ready) return -3;
    return result_.get();
  }

  fs::path dir_;
  std::string prefs_;
  int in_[2], out_[2], err_[2];
  testing::FakeServer server_;
  std::unique_ptr<SignalEvents> signals_;
  std::unique_ptr<InteractiveHostState> state_;
  std::unique_ptr<ConsoleHost> host_;
  // Declared after the host, state and server, so it is destroyed before them. The destructor of a
  // std::async future waits for the thread, which still uses those objects.
  std::future<int> result_;
  std::string out_text_, err_text_;
};

TEST_F(ConsoleHostTest, StartUpLinesCountsAndCommands) {
  start(true);
  const std::string startup =
      "Intraweb Version: Quorvia 1.0.0\n"
      "HTTP Port: 43210\n"
      "Warning: Port has been assigned by system.\n"
      "\n"
      "---------------------\n"
      "\n"
      "Open http://127.0.0.1:43210/ in a browser\n";
  ASSERT_TRUE(out_has(startup));
  // The wait above accepts the lines anywhere in the output; this shows that nothing was printed
  // before or after them.
  EXPECT_EQ(out_text_, startup);
  EXPECT_TRUE(server_.listening);

  // Counts raised on other threads arrive in order on the console.
  std::thread([this] {
    server_.set_sessions(1);
    server_.set_sessions(2);
    server_.set_sessions(1);
  }).join();
  // The three lines must be adjacent. A host that printed only the latest count would show a
  // single 1 and fail.
  ASSERT_TRUE(out_has("Active Sessions: 1\nActive Sessions: 2\nActive Sessions: 1\n"));

  type("clear\n");
  ASSERT_TRUE(out_has("Active Sessions: 0\n"));

  type("log on\n");
  ASSERT_TRUE(out_has("Request logging on\n"));
  EXPECT_TRUE(server_.logging);
  std::thread([this] { server_.log("New session: 0123456789ABCDEF01234567"); }).join();
  ASSERT_TRUE(out_has("New session: 0123456789ABCDEF01234567\n"));

  type("query a=1 b\n");
  // The space is escaped in the URL, while the saved query checked at the end keeps it as typed.
  ASSERT_TRUE(out_has("http://127.0.0.1:43210/?a=1%20b\n"));
  type("url\n");
  // One URL is already in the buffer from the query command, so only two in a row prove that this
  // command printed its own.
  ASSERT_TRUE(out_has("http://127.0.0.1:43210/?a=1%20b\nhttp://127.0.0.1:43210/?a=1%20b\n"));

  // The product is named once: the version text already begins with it.
  type("about\n");
  ASSERT_TRUE(out_has(
      "\nMy Intraweb Application\nQuorvia 1.0.0\nA calculator in the browser, served by this "
      "program.\n"));

  type("frobnicate\n");
  ASSERT_TRUE(err_has("Unknown command \"frobnicate\""));

  server_.set_sessions(3);
  ASSERT_TRUE(out_has("Active Sessions: 3\n"));
  type("exit\n");
  EXPECT_EQ(finished(), 0);
  // The shutdown ends the sessions, and the console shows it.
  EXPECT_EQ(server_.shutdowns, 1);
  EXPECT_NE(out_text_.find("Active Sessions: 0"), std::string::npos);

  // The options are kept for the next start.
  const HostPreferences saved = HostPreferences::read(prefs_);
  EXPECT_EQ(saved.query, "a=1 b");
  EXPECT_TRUE(saved.request_logging);
}

TEST_F(ConsoleHostTest, InputThatIsNoTerminalNeverEndsIt) {
  start(false);
  ASSERT_TRUE(out_has("---------------------\n\n"));
  type("exit\n");
  ::close(in_[1]);
  // Closing the only write end gives the host an end of input. The new descriptor takes its place
  // for TearDown.
  in_[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(result_.wait_for(300ms), std::future_status::timeout);
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(finished(), 0);
  EXPECT_EQ(server_.shutdowns, 1);
}

TEST_F(ConsoleHostTest, EndOfTerminalInputOnlyStopsReading) {
  start(true);
  ASSERT_TRUE(out_has("---------------------\n\n"));
  ::close(in_[1]);
  in_[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(result_.wait_for(300ms), std::future_status::timeout);
  // SIGHUP reloads settings and goes on; SIGINT ends it like SIGTERM.
  ::kill(::getpid(), SIGHUP);
  EXPECT_EQ(result_.wait_for(200ms), std::future_status::timeout);
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(finished(), 0);
}

TEST_F(ConsoleHostTest, GivenADrainSigtermRunsItFirst) {
  AgentResponder agent("127.0.0.1", 0);
  Drain drain(agent, {.limit = 10s, .settle = 200ms, .tick = 20ms});
  server_.active = 1;
  start(false, {}, &drain);
  ASSERT_TRUE(out_has("in a browser\n"));
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(out_has("Draining: the edges are told weight 0"));
  // Serving on while a session is in use; the count lines still come.
  EXPECT_EQ(result_.wait_for(400ms), std::future_status::timeout);
  EXPECT_TRUE(server_.listening);
  // Two sessions exist while the separate in-use figure stays 1. Once that drops to 0 the drain
  // ends, hence 2 ended and 0 in use in the summary.
  server_.set_sessions(2);
  ASSERT_TRUE(out_has("Active Sessions: 2\n"));
  server_.active = 0;
  EXPECT_EQ(finished(), 0);
  EXPECT_TRUE(out_has("(no session in use): 2 sessions ended, 0 of them in use.\n"));
  EXPECT_EQ(server_.shutdowns, 1);
}

TEST_F(ConsoleHostTest, FixedPortHasNoWarningAndSavedOptionsApply) {
  HostPreferences prefs;
  prefs.request_logging = true;
  prefs.query = "x=1";
  prefs.write(prefs_);
  server_.port_ = 8080;
  start(false);
  ASSERT_TRUE(out_has("in a browser\n"));
  // The start URL beside the lines carries the saved query text.
  EXPECT_EQ(out_text_,
            "Intraweb Version: Quorvia 1.0.0\nHTTP Port: 8080\n\n---------------------\n\n"
            "Open http://127.0.0.1:8080/?x=1 in a browser\n");
  EXPECT_TRUE(server_.logging);
  EXPECT_EQ(state_->start_url(), "http://127.0.0.1:8080/?x=1");
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(finished(), 0);
}

TEST_F(ConsoleHostTest, FailedStartThrowsAndKeepsPreferences) {
  HostPreferences prefs;
  prefs.query = "kept";
  prefs.write(prefs_);
  server_.fail_start = true;
  start(false);
  EXPECT_EQ(finished(), -2);
  // Even when the state is finished after a failed start, the saved query must survive.
  state_->finish();
  EXPECT_EQ(HostPreferences::read(prefs_).query, "kept");
}

}  // namespace
}  // namespace quorvia::host
