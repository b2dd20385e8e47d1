// The real program end to end: the console host, the failure log and the
// service host in a sandbox that imitates systemd (a unit directory and a
// notify socket of the test's own; QUORVIA_SYSTEMD_BOOTED=1 stands for a
// system that runs systemd).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/failure_log.h"
#include "tests/host/file_text.h"
#include "tests/host/notify_socket.h"
#include "tests/host/program.h"
#include "web/http/descriptor_limit.h"

namespace quorvia::host {
namespace {

namespace fs = std::filesystem;
using testing::free_port;
using testing::http_get;
using testing::Program;
using testing::refuses_start;
using testing::slurp;
using testing::start_session;

// Gives each test its own directory, with an empty unit directory inside that takes the place of
// the administrator's units. Tests that play a system with systemd pass systemd() as the
// environment of a start.
class QuorviaProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("quorvia-program-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    // The unit directory must exist beforehand: with a missing one and systemd declared to run,
    // start-up ends in an error, as the last test here shows.
    fs::create_directories(dir_ / "units");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Program::start() strips inherited QUORVIA_ variables, so a start without this map knows
  // nothing of the sandbox. The map is taken by value, which lets the two settings be added to
  // whatever the test passes.
  std::map<std::string, std::string> systemd(std::map<std::string, std::string> more = {}) const {
    more["QUORVIA_SYSTEMD_BOOTED"] = "1";
    more["QUORVIA_SYSTEMD_UNIT_DIR"] = (dir_ / "units").string();
    return more;
  }
  fs::path unit() const { return dir_ / "units" / "MyIWApp.service"; }

  fs::path dir_;
};

TEST_F(QuorviaProgram, ConsoleHostServesCountsAndEndsOnSigterm) {
  Program p(dir_ / "a");
  p.start({});
  const int port = p.port();
  ASSERT_GT(port, 0) << p.output() << p.errors();
  // port() returns as soon as the dashed line and the blank line after it have arrived. The line
  // with the address follows them, so it must be waited for before the whole output is compared.
  ASSERT_TRUE(p.output_has(" in a browser\n"));
  EXPECT_EQ(p.output(),
            "Intraweb Version: Quorvia 1.0.0\nHTTP Port: " + std::to_string(port) +
                "\nWarning: Port has been assigned by system.\n\n---------------------\n\nOpen "
                "http://127.0.0.1:" +
                std::to_string(port) + "/ in a browser\n");

  const std::string first = start_session(port);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(p.output_has("Active Sessions: 1\n"));
  ASSERT_FALSE(start_session(port).empty());
  ASSERT_TRUE(p.output_has("Active Sessions: 2\n"));
  // The first session must still show its page after a second one has started.
  EXPECT_NE(http_get(port, "/EXEC/0/" + first).find("IWEDIT1"), std::string::npos);

  p.signal(SIGTERM);
  // wait() also reads what is left in the pipes, so the output is complete for the checks that
  // follow.
  EXPECT_EQ(p.wait(), 0);
  // Every session was ended on the way out, and nothing answers any more.
  EXPECT_NE(p.output().find("Active Sessions: 2\nActive Sessions: 1\nActive Sessions: 0\n"),
            std::string::npos)
      << p.output();
  EXPECT_EQ(http_get(port, "/EXEC/0/" + first), "");
  EXPECT_TRUE(fs::exists(p.exe().string() + ".iwb"));
  EXPECT_FALSE(fs::exists(p.exe().string() + ".err"));
}

// No port is set for either copy, so the system assigns both. The two ends also cover both
// signals: SIGINT and SIGTERM each lead to exit status 0.
TEST_F(QuorviaProgram, TwoCopiesListenOnTheirOwnPorts) {
  Program a(dir_ / "a"), b(dir_ / "b");
  a.start({});
  b.start({"-noservice"});
  const int pa = a.port(), pb = b.port();
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  EXPECT_NE(pa, pb);
  EXPECT_FALSE(start_session(pa).empty());
  EXPECT_FALSE(start_session(pb).empty());
  a.signal(SIGINT);
  b.signal(SIGTERM);
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
}

TEST_F(QuorviaProgram, CommandsOnATerminal) {
  Program p(dir_ / "a");
  // Without a terminal, standard input is /dev/null and there would be nowhere to type the
  // commands.
  p.start({}, {}, /*terminal=*/true);
  const int port = p.port();
  ASSERT_GT(port, 0) << p.output();
  ASSERT_FALSE(start_session(port).empty());
  ASSERT_TRUE(p.output_has("Active Sessions: 1"));
  // A pty echoes typed text into the output by default, so each wait below looks for words that
  // the typed command does not itself contain.
  p.type("clear\n");
  ASSERT_TRUE(p.output_has("Active Sessions: 0"));
  p.type("query x=1\n");
  ASSERT_TRUE(p.output_has("http://127.0.0.1:" + std::to_string(port) + "/?x=1"));
  p.type("log on\n");
  ASSERT_TRUE(p.output_has("Request logging on"));
  ASSERT_FALSE(start_session(port).empty());
  ASSERT_TRUE(p.output_has("New session: "));
  p.type("exit\n");
  EXPECT_EQ(p.wait(), 0);
  // The clear command has already printed a count of 0. Searching from the "New session: " line on
  // makes sure that this one belongs to the exit.
  EXPECT_NE(p.output().find("Active Sessions: 0", p.output().find("New session: ")),
            std::string::npos);
}

TEST_F(QuorviaProgram, WithADisplayTheDesktopProgramHosts) {
  if (!QUORVIA_WINDOW_HOST) GTEST_SKIP() << "built without the window host";
  // Beside quorvia as in a build folder, and where the package puts it.
  const struct {
    fs::path dir;
    std::string desktop;
  } places[] = {{dir_ / "a", "quorvia-desktop"},
                {dir_ / "b" / "bin", "../libexec/quorvia/quorvia-desktop"}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.desktop);
    Program p(place.dir, place.desktop);
    // The start-up lines go to the window's log and not to the output, so port() would find
    // nothing; the test fixes the port itself.
    const int port = free_port();
    // Qt's offscreen platform draws nowhere, whatever DISPLAY names.
    p.start({"-noservice", "--port"}, {{"DISPLAY", ":99"},
                                       {"QT_QPA_PLATFORM", "offscreen"},
                                       {"QUORVIA_PORT", std::to_string(port)}});
    std::string first;
    // No line on the output tells when the program listens, so the start is tried up to 200 times
    // with 20 ms between tries, at least 4 seconds in all. start_session() gives "" as long as
    // nobody answers.
    for (int i = 0; i < 200 && first.empty(); ++i) {
      first = start_session(port);
      if (first.empty()) ::usleep(20000);
    }
    ASSERT_FALSE(first.empty()) << p.errors();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.output(), "");  // the lines went to the window's log
    // The arguments went along, and the unknown one was named once.
    const std::string named = "quorvia: ignoring \"--port\", which is no switch (see --help)\n";
    EXPECT_EQ(p.errors().find(named), 0u) << p.errors();
    // The first hit is at 0, so a search from 1 finds only a repetition.
    EXPECT_EQ(p.errors().find(named, 1), std::string::npos) << p.errors();
    EXPECT_EQ(http_get(port, "/EXEC/0/" + first), "");
    // The desktop program's preferences are quorvia's.
    EXPECT_TRUE(fs::exists((p.exe().parent_path() / place.desktop).parent_path() / "quorvia.iwb"));
  }
}

TEST_F(QuorviaProgram, WithoutTheDesktopProgramADisplayGetsTheConsole) {
  // No desktop path is given, so Program copies only quorvia itself, and the display set below has
  // no program to go with it.
  Program p(dir_ / "a");
  p.start({}, {{"DISPLAY", ":99"}, {"QT_QPA_PLATFORM", "offscreen"}});
  EXPECT_GT(p.port(), 0) << p.errors();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(QuorviaProgram, ADisplayThatIsNotThereGetsTheConsole) {
  Program p(dir_ / "a");
  p.start({}, {{"DISPLAY", ":97"}, {"QT_QPA_PLATFORM", ""}});
  EXPECT_GT(p.port(), 0) << p.errors();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(QuorviaProgram, FailedStartIsLoggedAndKeptByLaterStarts) {
  // A fixed port that someone else holds.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Holding the port on all IPv4 addresses makes the clash independent of which of them the
  // program binds.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // The port in addr was left 0, so bind() let the system choose one; getsockname() reads back
  // which.
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = std::to_string(ntohs(addr.sin_port));

  Program p(dir_ / "a");
  const fs::path log = p.exe().string() + ".err";
  // The entry carries the time of the failure, which the test cannot know exactly. It lies between
  // t0 and t1, so the loop below tries every second from one to the other: a start at 10:00:00
  // that ends at 10:00:02 gives three candidates.
  const std::time_t t0 = std::time(nullptr);
  p.start({}, {{"QUORVIA_PORT", taken}});
  EXPECT_EQ(p.wait(), 1);
  const std::time_t t1 = std::time(nullptr);
  const std::string first = slurp(log);
  bool matched = false;
  for (std::time_t t = t0; t <= t1; ++t) {
    // Comparing the whole file, and not searching in it, also proves that the failure wrote a
    // single entry.
    matched |=
        first == "\r\n" + local_date_time(t) +
                     "\r\nError: Could not bind socket. Address and port are already in use.\r\n";
  }
  EXPECT_TRUE(matched) << first;
  EXPECT_EQ(p.output(), "");  // no start-up lines for a start that failed

  // A start that succeeds must neither add to the log nor empty it.
  p.start({});
  ASSERT_GT(p.port(), 0);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(slurp(log), first);

  p.start({}, {{"QUORVIA_PORT", "http"}});
  EXPECT_EQ(p.wait(), 1);
  const std::string both = slurp(log);
  // The old entry is still the beginning of the file, so the new one was added behind it.
  EXPECT_EQ(both.substr(0, first.size()), first);
  EXPECT_NE(
      both.find("Error: QUORVIA_PORT must be a port number from 0 to 65535, not \"http\".\r\n"),
      std::string::npos);
  ::close(holder);
}

TEST_F(QuorviaProgram, AThreadCountThatIsNotAPositiveNumberEndsStartUp) {
  Program p(dir_ / "a");
  // 0 and 1025 lie just outside the range. "4x" and " 4" hold a number that a lenient parser would
  // accept, and 99999999999 does not fit in 32 bits.
  for (const char* text : {"0", "-1", "four", "4x", " 4", "1025", "99999999999"}) {
    EXPECT_TRUE(refuses_start(p, {{"QUORVIA_THREADS", text}},
                              "QUORVIA_THREADS must be a number of threads from 1 to 1024, not \"" +
                                  std::string(text) + "\"."));
  }
  // A fixed count serves as the default does.
  p.start({}, {{"QUORVIA_THREADS", "2"}});
  const int port = p.port();
  ASSERT_GT(port, 0);
  EXPECT_NE(start_session(port), "");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(QuorviaProgram, AConnectionCapTheDescriptorLimitCannotHoldEndsStartUp) {
  Program p(dir_ / "a");
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The started program inherits this process's limits, and its message is expected to name the
  // hard one, so the same figure is worked out here.
  const auto hard = static_cast<std::uint64_t>(limit.rlim_max);
  // The 1 goes with QUORVIA_THREADS=1 in the starts below; the two have to be changed together.
  const unsigned room = web::connection_room(hard, 1);
  // room + 1 is refused here and room itself is accepted after the loop, which pins the bound from
  // both sides. With a limit of 1024 and a room of 1000, say, 1001 would be refused and 24 named
  // as the program's own.
  for (const std::string& text : {std::string("0"), std::to_string(room + 1), std::string("all")}) {
    EXPECT_TRUE(refuses_start(p, {{"QUORVIA_THREADS", "1"}, {"QUORVIA_MAX_CONNECTIONS", text}},
                              "QUORVIA_MAX_CONNECTIONS must be a number of connections from 1 to " +
                                  std::to_string(room) + ", what the descriptor limit of " +
                                  std::to_string(hard) + " leaves beside the program's own " +
                                  std::to_string(hard - room) + ", not \"" + text + "\"."));
  }
  p.start({}, {{"QUORVIA_THREADS", "1"}, {"QUORVIA_MAX_CONNECTIONS", std::to_string(room)}});
  ASSERT_GT(p.port(), 0);
  EXPECT_NE(start_session(p.port()), "");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(QuorviaProgram, KeepAliveKeepsAConnectionForTheNextRequest) {
  Program p(dir_ / "a");
  for (const char* text : {"0", "301", "-1", "five", "5s", " 5"}) {
    EXPECT_TRUE(
        refuses_start(p, {{"QUORVIA_KEEP_ALIVE", text}},
                      "QUORVIA_KEEP_ALIVE must be a number of seconds from 1 to 300, not \"" +
                          std::string(text) + "\"."));
  }
  // Two starts sent at once on one connection, the second asking to close:
  // both are answered only when the first answer kept the connection.
  p.start({}, {{"QUORVIA_KEEP_ALIVE", "2"}});
  const int port = p.port();
  ASSERT_GT(port, 0);
  // Left without the blank line that ends a request, so that the second copy can take one more
  // header.
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: Gecko/20100101\r\n";
  // http_exchange() reads until the server closes the connection, so the "Connection: close" of
  // the second request is what ends the exchange promptly.
  const std::string answer =
      testing::http_exchange(port, start + "\r\n" + start + "Connection: close\r\n\r\n");
  // Starting at 1 steps over the status line of the first answer, which is expected at 0.
  const auto second = answer.find("HTTP/1.1 302", 1);
  EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
  EXPECT_NE(second, std::string::npos) << answer;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// The steps build on one another and must keep their order. The unit that /INSTALL writes makes
// the later plain starts run as the service, until -uninstall takes it away again. The switches
// are given with both "-" and "/", and in upper and lower case, along the way.
TEST_F(QuorviaProgram, ServiceInstallRunAndUninstall) {
  Program p(dir_ / "a");
  p.start({"/INSTALL"}, systemd());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.errors(), "Service installed successfully\n");
  EXPECT_NE(slurp(unit()).find("ExecStart=\"" + p.exe().string() + "\"\n"), std::string::npos);
  // A link in multi-user.target.wants is what makes systemd start a unit at boot; the unit file
  // alone does not.
  EXPECT_TRUE(fs::is_symlink(dir_ / "units" / "multi-user.target.wants" / "MyIWApp.service"));

  // Started by the (imitated) service manager: READY=1 once it listens.
  {
    // The socket must be bound before the program starts, or its first message would have nowhere
    // to go. The block ends the socket's life, so the starts after it find no manager.
    testing::NotifySocket manager((dir_ / "notify").string());
    p.start({}, systemd({{"NOTIFY_SOCKET", manager.path()}}));
    const std::string ready = manager.receive();
    ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready << p.errors();
    // Service mode prints no start-up lines, so the port is read from the status that comes with
    // READY=1; 11 is the length of "HTTP Port: ".
    const int port = std::stoi(ready.substr(ready.find("HTTP Port: ") + 11));
    EXPECT_FALSE(start_session(port).empty());
    p.signal(SIGTERM);
    // Each receive() takes one datagram. This being the very next one shows that the session
    // started in between sent the manager no message.
    EXPECT_EQ(manager.receive(), "STOPPING=1");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.output(), "");  // no log area, no count in service mode
    EXPECT_EQ(http_get(port, "/"), "");
  }

  // Registered, but started from a desktop: the connection fails.
  p.start({}, systemd());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(
      p.errors().find("quorvia: The service process could not connect to the service manager"),
      std::string::npos)
      << p.errors();
  EXPECT_EQ(p.output(), "");
  // From a terminal, the way to the desktop host is named too.
  p.start({}, systemd(), true);
  EXPECT_TRUE(p.output_has("Give it -noservice to start the desktop host instead."));
  EXPECT_EQ(p.wait(), 1);

  // noservice gives the desktop host though the unit is there.
  p.start({"/NOSERVICE"}, systemd());
  EXPECT_GT(p.port(), 0);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);

  // With -silent the success is told by the exit status alone; the same holds for /silent at the
  // second installation below.
  p.start({"-uninstall", "-silent"}, systemd());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.errors(), "");
  EXPECT_FALSE(fs::exists(unit()));

  p.start({"/UNINSTALL"}, systemd());
  EXPECT_EQ(p.wait(), 1);
  // A second removal says why it fails.
  EXPECT_EQ(p.errors(),
            "Service \"My Intraweb Application\" failed to uninstall with error: "
            "\"MyIWApp.service is not registered in " +
                (dir_ / "units").string() + ".\"\n");

  p.start({"/install", "/silent"}, systemd());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.errors(), "");
  EXPECT_TRUE(fs::exists(unit()));
  // The starts above that ended with status 1 gave their reasons outside the failure log, which
  // was never created.
  EXPECT_FALSE(fs::exists(p.exe().string() + ".err"));
}

TEST_F(QuorviaProgram, StartedBySystemdWithTheUnitElsewhere) {
  // As systemd starts a packaged unit: none among the administrator's units.
  Program p(dir_ / "a");
  testing::NotifySocket manager((dir_ / "notify").string());
  p.start({}, systemd({{"NOTIFY_SOCKET", manager.path()}}));
  const std::string ready = manager.receive();
  ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready << p.errors();
  p.signal(SIGTERM);
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  EXPECT_EQ(p.wait(), 0);
  // Running as the service does not register it.
  EXPECT_FALSE(fs::exists(unit()));
}

// As systemd itself tells: its notify socket with an invocation, without
// the override and without its runtime folder in sight.
TEST_F(QuorviaProgram, StartedBySystemdIsTheServiceWithoutTheOverride) {
  Program p(dir_ / "a");
  testing::NotifySocket manager((dir_ / "notify").string());
  // QUORVIA_SYSTEMD_BOOTED is left out on purpose: the notify socket and the invocation have to be
  // enough. The unit directory still points into the sandbox, so the outcome does not depend on
  // units registered on this machine.
  p.start({}, {{"NOTIFY_SOCKET", manager.path()},
               {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
               {"QUORVIA_SYSTEMD_UNIT_DIR", (dir_ / "units").string()}});
  const std::string ready = manager.receive();
  ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready << p.errors();
  p.signal(SIGTERM);
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(), "");
}

// Where no systemd runs, the registration switches say so and the host serves.
TEST_F(QuorviaProgram, RegistrationWithoutSystemdSaysSoAndServes) {
  const struct {
    const char* arg;
    // The line names each switch in one fixed form, whatever was typed: "/uninstall" is answered
    // as -UNINSTALL.
    const char* line;
  } cases[] = {
      {"-INSTALL",
       "quorvia: -INSTALL registered nothing: systemd does not run here, so there is no unit "
       "to register; the host serves instead.\n"},
      {"/uninstall",
       "quorvia: -UNINSTALL removed nothing: systemd does not run here, so there is no unit to "
       "remove; the host serves instead.\n"},
  };
  Program p(dir_ / "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    p.start({c.arg}, {{"QUORVIA_SYSTEMD_BOOTED", "0"},
                      {"QUORVIA_SYSTEMD_UNIT_DIR", (dir_ / "units").string()}});
    const int port = p.port();
    ASSERT_GT(port, 0) << p.errors();
    // Errors come through a pipe of their own, so having read the port from the output does not
    // mean that this line has been read too.
    ASSERT_TRUE(p.errors_have(c.line)) << p.errors();
    EXPECT_EQ(p.errors().find(c.line), 0u) << p.errors();
    EXPECT_FALSE(start_session(port).empty());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_FALSE(fs::exists(unit()));
  }
}

// A connection to `ip` at `port`: whether it was taken.
bool connects(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This is an IPv4 address structure, so ip has to be dotted text; "::1" would not work here.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

TEST_F(QuorviaProgram, BoundIpIsTheOnlyAddressListenedOnAndTheStartUrls) {
  const struct {
    const char* ip;
    // A URL puts an IPv6 address in brackets, since its colons would otherwise run into the one
    // before the port.
    const char* url_host;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
  Program p(dir_ / "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    p.start({}, {{"QUORVIA_BOUND_IP", c.ip}});
    const int port = p.port();
    ASSERT_GT(port, 0) << p.errors();
    ASSERT_TRUE(p.output_has(" in a browser\n"));
    EXPECT_NE(p.output().find("Open http://" + std::string(c.url_host) + ":" +
                              std::to_string(port) + "/ in a browser\n"),
              std::string::npos)
        << p.output();
    // All of 127.0.0.0/8 is this machine's: only the bound address answers.
    EXPECT_EQ(connects("127.0.0.1", port), std::string(c.ip) == "127.0.0.1");
    EXPECT_FALSE(connects("127.0.0.2", port));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
  // A host name is refused even where it would resolve; only a literal address is accepted.
  EXPECT_TRUE(
      refuses_start(p, {{"QUORVIA_BOUND_IP", "localhost"}},
                    "QUORVIA_BOUND_IP must be an IPv4 or IPv6 address, not \"localhost\"."));
  // 192.0.2.1 is for documentation, no machine's: binding it fails, nothing is sent.
  EXPECT_TRUE(refuses_start(p, {{"QUORVIA_BOUND_IP", "192.0.2.1"}},
                            "QUORVIA_BOUND_IP must be an address of this machine, not "
                            "\"192.0.2.1\"."));
}

TEST_F(QuorviaProgram, BackslashInstallTriesToRunAsTheService) {
  Program p(dir_ / "a");
  // In the source the backslash is escaped; the program receives a single one. This spelling
  // installs nothing, yet where systemd runs it makes the program start as the service, although
  // no unit is registered.
  p.start({"\\INSTALL"}, systemd());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.errors().find("could not connect to the service manager"), std::string::npos);
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(p.output(), "");
  // Not on systemd it is no switch at all: the desktop host.
  p.start({"\\INSTALL"}, {{"QUORVIA_SYSTEMD_BOOTED", "0"}});
  EXPECT_GT(p.port(), 0);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(QuorviaProgram, HelpAndVersionStartNothing) {
  // Every start would fail here (a port that is no number) or run as the
  // registered service; asking for help or the version does neither.
  std::ofstream(unit()) << "[Service]\n";
  // The stream above was a temporary, closed at the end of its statement, so the unit file is
  // complete before the first start.
  Program p(dir_ / "a");
  const struct {
    std::string arg, first_line;
  } cases[] = {
      {"--help", "Usage: quorvia [-noservice] [-LaunchBrowser] [-Minimize]\n"},
      {"-h", "Usage: quorvia "},
      {"-HELP", "Usage: quorvia "},
      {"/help", "Usage: quorvia "},
      {"-H", "Usage: quorvia "},
      {"/h", "Usage: quorvia "},
      {"-?", "Usage: quorvia "},
      {"--HELP", "Usage: quorvia "},
      {"--version", "Quorvia 1.0.0\n"},
      {"-version", "Quorvia 1.0.0\n"},
      {"/Version", "Quorvia 1.0.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    p.start({c.arg}, systemd({{"QUORVIA_PORT", "http"}}));
    EXPECT_EQ(p.wait(), 0);
    // Only the beginning is compared; what the help goes on to say is checked once, after the
    // loop.
    EXPECT_EQ(p.output().rfind(c.first_line, 0), 0u) << p.output();
    EXPECT_EQ(p.errors(), "");
  }
  p.start({"--help"});
  EXPECT_EQ(p.wait(), 0);
  // A sample from the switches and the settings, together with the pointer to the manual page.
  for (const char* needle :
       {"-noservice", "-INSTALL", "-UNINSTALL", "-SILENT", "-LaunchBrowser", "-Minimize",
        "QUORVIA_PORT", "QUORVIA_SYSTEMD_UNIT_DIR", "quorvia(1)"}) {
    EXPECT_NE(p.output().find(needle), std::string::npos) << needle;
  }
  // The unusable port was never reported, so no failure log came into being.
  EXPECT_FALSE(fs::exists(p.exe().string() + ".err"));
}

TEST_F(QuorviaProgram, UnknownArgumentsAreNamedAndServingGoesOn) {
  Program p(dir_ / "a");
  // "--port" and "8080" are two unknown arguments, not an option with its value, so each gets a
  // line of its own. "-Minimise" differs from the real switch -Minimize by one letter, and the
  // valid /noservice between them must not be named.
  p.start({"--port", "8080", "/noservice", "-Minimise"});
  const int port = p.port();
  ASSERT_GT(port, 0) << p.errors();
  EXPECT_FALSE(start_session(port).empty());
  // Waiting for the last of the three lines makes sure that the comparison below sees them all.
  ASSERT_TRUE(p.errors_have("\"-Minimise\""));
  EXPECT_EQ(p.errors(),
            "quorvia: ignoring \"--port\", which is no switch (see --help)\n"
            "quorvia: ignoring \"8080\", which is no switch (see --help)\n"
            "quorvia: ignoring \"-Minimise\", which is no switch (see --help)\n");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(QuorviaProgram, ManagerThatCannotBeOpenedEndsStartUp) {
  Program p(dir_ / "a");
  // SetUp() creates only "units", so the folder named "gone" does not exist.
  p.start({}, {{"QUORVIA_SYSTEMD_BOOTED", "1"},
               {"QUORVIA_SYSTEMD_UNIT_DIR", (dir_ / "gone").string()}});
  EXPECT_EQ(p.wait(), 1);
  // On Linux, code 2 is ENOENT, and the line after it is the system's text for that code. Entries
  // in the failure log end their lines with CR LF.
  EXPECT_NE(slurp(p.exe().string() + ".err")
                .find("\r\nError: System Error.  Code: 2.\r\nNo such file or directory\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvia::host
