/*
 * Drives a drain from its start to its outcome and asks the agent for its weight over real
 * loopback connections. Drain::run works on a second thread, while the test changes the fake
 * server's sessions, sends signals and measures the time. The last test puts a drain into a
 * ServiceHost and plays the service manager through a notify socket. Signals are blocked first,
 * and the agent's weight stays at 0 after a drain until it is set back.
 */
#include "host/drain.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include "host/failure_log.h"
#include "host/service/service_host.h"
#include "tests/host/fake_server.h"
#include "tests/host/notify_socket.h"

namespace quorvia::host {
namespace {

using namespace std::chrono_literals;

// What the agent answers a connection to 127.0.0.1:port that first sends
// sent (HAProxy's agent-send), up to its close.
std::string ask_agent(unsigned port, const std::string& sent = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  // MSG_NOSIGNAL is needed because the agent may answer and close before it has read this text;
  // the send would then raise SIGPIPE.
  if (!sent.empty()) {
    EXPECT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
  }
  std::string answer;
  char buf[64];
  // Reads until the agent closes the connection, so a returned answer also shows that the agent
  // did not hold it open.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST(AgentResponder, AnswersTheWeightAndHoldsNoConnection) {
  AgentResponder agent("127.0.0.1", 0);
  ASSERT_NE(agent.port(), 0u);
  EXPECT_EQ(ask_agent(agent.port()), "100%\n");
  EXPECT_EQ(ask_agent(agent.port(), "hello\n"), "100%\n");
  agent.set_draining(true);
  // Many at once, each answered and closed.
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 50; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return ask_agent(agent.port()); }));
  for (auto& a : answers) EXPECT_EQ(a.get(), "0%\n");
  agent.set_draining(false);
  EXPECT_EQ(ask_agent(agent.port()), "100%\n");
}

TEST(AgentResponder, RefusesAPortInUseAndABadAddress) {
  AgentResponder first("127.0.0.1", 0);
  try {
    AgentResponder second("127.0.0.1", first.port());
    ADD_FAILURE() << "a second agent on the same port";
  } catch (const StartupError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not listen for the edges' agent-check on 127.0.0.1 port " +
                  std::to_string(first.port()) + ": the port is in use.");
  }
  EXPECT_THROW(AgentResponder("192.0.2.1", 0), StartupError);  // not this machine's
}

// Members are built in the order they are declared, so the signal mask is set before the agent
// exists. A test's Drain must outlive its future, which holds when the future is declared after
// it.
class DrainTest : public ::testing::Test {
 protected:
  // Runs a drain on a thread of its own.
  std::future<DrainOutcome> start(Drain& drain) {
    return std::async(std::launch::async, [&] { return drain.run(server_, signals_); });
  }

  // Before the agent's thread starts, so that it inherits the mask.
  struct Blocked {
    Blocked() { block_host_signals(); }
  } blocked_;
  testing::FakeServer server_;
  SignalEvents signals_;
  AgentResponder agent_{"127.0.0.1", 0};
  web::MetricsRegistry metrics_;
};

TEST_F(DrainTest, EndsOnceNoSessionIsInUseAfterTheSettleTime) {
  Drain drain(agent_, {.limit = 10s, .settle = 300ms, .tick = 20ms}, &metrics_);
  server_.set_sessions(3);
  server_.active = 1;
  auto outcome = start(drain);
  // Weight 0 at once; the session in use keeps it going past the settle time.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ask_agent(agent_.port()), "0%\n");
  // This wait ends at least 550 ms after the start, well past the 300 ms settle time, so only the
  // session in use can be keeping the drain going.
  EXPECT_EQ(outcome.wait_for(500ms), std::future_status::timeout);
  server_.active = 0;
  ASSERT_EQ(outcome.wait_for(2s), std::future_status::ready);
  const DrainOutcome o = outcome.get();
  EXPECT_FALSE(o.timed_out);
  EXPECT_FALSE(o.interrupted);
  // Three sessions are open but none is in use: idle sessions do not hold a drain up, they are
  // counted as ended.
  EXPECT_EQ(o.sessions_left, 3u);
  EXPECT_EQ(o.in_use_left, 0u);
  // The session stayed in use for 50 + 500 ms, which leaves 50 ms for the drain's thread to start.
  EXPECT_GE(o.took, 500ms);
  // The instance goes on answering 0% until it exits: no edge sends it a
  // new session meanwhile.
  EXPECT_EQ(ask_agent(agent_.port()), "0%\n");
  const std::string text = metrics_.render();
  EXPECT_NE(text.find("quorvia_drain_sessions_ended_total 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("quorvia_drain_sessions_in_use_ended_total 0\n"), std::string::npos);
  EXPECT_NE(text.find("quorvia_draining 1\n"), std::string::npos);
}

TEST_F(DrainTest, WaitsTheSettleTimeEvenWithNoSession) {
  Drain drain(agent_, {.limit = 10s, .settle = 300ms, .tick = 20ms});
  const DrainOutcome o = start(drain).get();
  EXPECT_GE(o.took, 300ms);
  // Far below the 10 s limit, so the settle time ended the drain and not the limit.
  EXPECT_LT(o.took, 2s);
  EXPECT_EQ(o.text().substr(o.text().find('(')),
            "(no session in use): 0 sessions ended, 0 of them in use.");
}

TEST_F(DrainTest, EndsAtTheLimitCountingTheSessionsInUse) {
  Drain drain(agent_, {.limit = 400ms, .settle = 100ms, .tick = 20ms}, &metrics_);
  server_.set_sessions(2);
  server_.active = 2;
  const DrainOutcome o = start(drain).get();
  // The two sessions stay in use throughout, so the 400 ms limit is the only way out.
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.in_use_left, 2u);
  EXPECT_NE(o.text().find("(the time was up): 2 sessions ended, 2 of them in use."),
            std::string::npos)
      << o.text();
  EXPECT_NE(metrics_.render().find("quorvia_drain_sessions_in_use_ended_total 2\n"),
            std::string::npos);
}

TEST_F(DrainTest, ASecondSignalEndsItAtOnce) {
  Drain drain(agent_, {.limit = 30s, .settle = 100ms, .tick = 20ms});
  server_.set_sessions(1);
  server_.active = 1;
  auto outcome = start(drain);
  // Gives the drain time to begin. Run directly, it needed no first signal, so the SIGTERM below
  // stands for the second one.
  std::this_thread::sleep_for(100ms);
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(outcome.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(outcome.get().interrupted);
}

// The service host with a drain: SIGTERM drains with the listener still
// serving, SIGINT ends it at once.
TEST_F(DrainTest, TheServiceDrainsOnSigtermOnly) {
  const std::string socket_path = ::testing::TempDir() + "quorvia-drain-notify";
  // The test takes the place of systemd, which passes its socket to a service in NOTIFY_SOCKET.
  // The variable is set before the host runs.
  testing::NotifySocket manager(socket_path);
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  Drain drain(agent_, {.limit = 10s, .settle = 200ms, .tick = 20ms});
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Set again in each round, as the SIGTERM round clears it. In the SIGINT round it stays 1,
    // which shows that a session in use does not delay that ending.
    server_.active = 1;
    ServiceHost host(
        server_, Settings{}, ServiceManager(::testing::TempDir()), "/opt/q/quorvia", signals_,
        [](MessageKind, const std::string&) {}, &drain);
    ::testing::internal::CaptureStderr();
    auto result = std::async(std::launch::async, [&] { return host.run(); });
    // Waiting for READY=1 makes sure that the host is up before it gets the signal.
    EXPECT_NE(manager.receive().find("READY=1"), std::string::npos);
    ::kill(::getpid(), sig);
    EXPECT_EQ(manager.receive(), "STOPPING=1");
    if (sig == SIGTERM) {
      // The value is in microseconds: 20 s, more than the drain's 10 s limit, so systemd does not
      // stop the service halfway.
      EXPECT_EQ(manager.receive(), "STATUS=Draining\nEXTEND_TIMEOUT_USEC=20000000");
      EXPECT_EQ(result.wait_for(400ms), std::future_status::timeout);
      EXPECT_TRUE(server_.listening);
      EXPECT_EQ(ask_agent(agent_.port()), "0%\n");
      server_.active = 0;
    }
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    // Taken after get(), when the host has written its last line.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Compares two truths: the drain's summary must be there after SIGTERM and must be missing
    // after SIGINT.
    EXPECT_EQ(err.find("(no session in use)") != std::string::npos, sig == SIGTERM) << err;
    EXPECT_FALSE(server_.listening);
    // The drain leaves the weight at 0; the next round starts from full weight.
    agent_.set_draining(false);
  }
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace quorvia::host
