/*
 * Runs the service host through installing, uninstalling and serving, against a fake server, a
 * unit folder under the temporary directory and a notify socket that stands in for the service
 * manager. The registration tests call run() on the test's own thread and then look at the status,
 * the messages and the files left on disk. The serving tests set NOTIFY_SOCKET first, so that
 * run() reports to the test's socket. ServiceManager is also tested directly, for where it looks
 * up a unit and which failures it throws. Steps within a test often build on the files the earlier
 * ones left.
 */
#include "host/service/service_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "tests/host/fake_server.h"
#include "tests/host/file_text.h"
#include "tests/host/notify_socket.h"

namespace quorvia::host {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using namespace std::chrono_literals;

// The service shell in a sandbox: a unit directory and a notify socket of
// the test's own, and the messages it would show collected.
class ServiceHostTest : public ::testing::Test {
 protected:
  // NOTIFY_SOCKET is process-wide and two tests set it, so it is cleared before each test.
  // Otherwise the test that expects no manager could inherit a stale socket path.
  void SetUp() override {
    // Done before a test starts a second thread, because a new thread inherits the signal mask of
    // the one that creates it. The SIGTERM that a test sends to its own process must not end the
    // test program.
    block_host_signals();
    // The process id keeps test programs running at the same time apart. Tests within one process
    // reuse the same path one after another, which works because TearDown removes it.
    dir_ = fs::temp_directory_path() / ("quorvia-service-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "units");
    ::unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call builds a new host over the fixture's server, signals and message list. What carries
  // over from one run to the next is therefore the disk and those members. The callback captures
  // this, so a host must not outlive its test.
  std::unique_ptr<ServiceHost> host(std::vector<std::string> args,
                                    std::string exe = "/opt/q/quorvia") {
    return std::make_unique<ServiceHost>(
        server_, parse_settings(args), ServiceManager((dir_ / "units").string()), std::move(exe),
        signals_, [this](MessageKind kind, const std::string& text) {
          messages_.push_back((kind == MessageKind::kError ? "error: " : "info: ") + text);
        });
  }
  fs::path unit() const { return dir_ / "units" / "MyIWApp.service"; }
  fs::path wants() const { return dir_ / "units" / "multi-user.target.wants" / "MyIWApp.service"; }

  fs::path dir_;
  testing::FakeServer server_;
  SignalEvents signals_;
  std::vector<std::string> messages_;
};

// The steps are one sequence, not separate cases. The second install fails with code 17 because
// the first left its unit there, and the second uninstall fails because the one before it
// succeeded.
TEST_F(ServiceHostTest, InstallAndUninstall) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string message;  // "" for none
    // Holds for the unit file and its link alike, after the step. A refused second install leaves
    // the first registration in place, so it is still true there.
    bool installed;
  };
  const Step steps[] = {
      {{"/INSTALL"}, 0, "info: Service installed successfully", true},
      {{"/install", "/silent"},
       1,
       "error: Service \"My Intraweb Application\" failed to install with error: \"System Error.  "
       "Code: 17.\r\nFile exists\"",
       true},
      {{"-UNINSTALL", "-SILENT"}, 0, "", false},
      {{"/uninstall"},
       1,
       "error: Service \"My Intraweb Application\" failed to uninstall with error: "
       "\"MyIWApp.service is not registered in " +
           (dir_ / "units").string() + ".\"",
       false},
      {{"/INSTALL", "/SILENT"}, 0, "", true},
      {{"/UNINSTALL"}, 0, "info: Service uninstalled successfully", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args.front() + (s.args.size() > 1 ? " " + s.args.back() : ""));
    messages_.clear();
    EXPECT_EQ(host(s.args)->run(), s.status);
    // The whole list is compared, so an extra message fails too. The silent steps show that
    // /SILENT holds back the success message but not an error.
    EXPECT_EQ(messages_, s.message.empty() ? std::vector<std::string>{} : std::vector{s.message});
    EXPECT_EQ(fs::exists(unit()), s.installed);
    // is_symlink looks at the link itself, so a link left dangling after its unit was removed
    // would still be caught. exists would follow it and report nothing there.
    EXPECT_EQ(fs::is_symlink(wants()), s.installed);
    EXPECT_FALSE(server_.listening);  // registration never serves
  }
}

TEST_F(ServiceHostTest, UnitFileCarriesTheRegistration) {
  // The path holds what a unit line must escape: a quote is written as \" and a percent sign is
  // doubled, since systemd expands % specifiers. The blank is covered by the quotes around the
  // whole path.
  ASSERT_EQ(host({"/INSTALL", "/SILENT"}, "/opt/my \"q\" 100%/quorvia")->run(), 0);
  // The confinement lines between are held to the packaged unit by the
  // package check.
  const std::string text = slurp(unit());
  EXPECT_EQ(text.substr(0, text.find("StateDirectory=")),
            "[Unit]\n"
            "Description=My Intraweb Application\n"
            "Documentation=man:quorvia(1)\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/my \\\"q\\\" 100%%/quorvia\"\n"
            "KillSignal=SIGTERM\n"
            "Restart=no\n");
  EXPECT_TRUE(text.ends_with("\n\n[Install]\nWantedBy=multi-user.target\n")) << text;
  EXPECT_EQ(fs::read_symlink(wants()), unit());
  const ServiceManager manager((dir_ / "units").string());
  EXPECT_TRUE(manager.knows("MyIWApp"));
  EXPECT_FALSE(manager.knows("Other"));
  // A path that no unit line can hold is refused, and nothing is left behind.
  fs::remove(unit());
  // The line end would close ExecStart= and turn the rest of the path into a directive of its own.
  ASSERT_EQ(host({"/INSTALL"}, "/opt/q\nExecStartPre=/bin/evil")->run(), 1);
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(ServiceHostTest, InstallRegistersTheShippedUnit) {
  // As the package lays it out: bin/quorvia and share/quorvia/MyIWApp.service.
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "share" / "quorvia");
  // The executable is never created. Its path alone is enough to lead the host from bin to the
  // share folder beside it.
  const std::string exe = (dir_ / "bin" / "quorvia").string();
  const fs::path shipped = dir_ / "share" / "quorvia" / "MyIWApp.service";
  const std::string text = "[Unit]\nDescription=shipped\n\n[Service]\nType=notify\n";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // install reads it.
  std::ofstream(shipped) << text;
  ASSERT_EQ(host({"/INSTALL", "/SILENT"}, exe)->run(), 0);
  // The shipped text has no ExecStart= line, so equality shows that it was taken over as it is and
  // not generated.
  EXPECT_EQ(slurp(unit()), text);
  EXPECT_TRUE(fs::is_symlink(wants()));
  ASSERT_EQ(host({"/UNINSTALL", "/SILENT"}, exe)->run(), 0);
  EXPECT_FALSE(fs::exists(unit()));
  // One that cannot be read is a failure to install, which leaves nothing.
  fs::remove(shipped);
  // A directory under the file's name fails to read with code 21 (EISDIR) even for root, whom
  // removed permissions would not stop.
  fs::create_directory(shipped);
  EXPECT_EQ(host({"/INSTALL"}, exe)->run(), 1);
  // The list is not cleared in this test, so a count of one also shows that the two silent runs
  // before added nothing.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("failed to install with error: \"System Error.  Code: 21."),
            std::string::npos)
      << messages_[0];
  EXPECT_FALSE(fs::exists(unit()));
  // Without one, the unit is written for the executable.
  fs::remove(shipped);
  ASSERT_EQ(host({"/INSTALL", "/SILENT"}, exe)->run(), 0);
  EXPECT_NE(slurp(unit()).find("ExecStart=\"" + exe + "\"\n"), std::string::npos);
}

TEST_F(ServiceHostTest, TheUnitIsFoundAnywhereOnTheSearchPath) {
  // As a package installs it: among the packaged units, not the administrator's.
  for (const char* d : {"etc", "lib", "broken"}) fs::create_directories(dir_ / d);
  std::ofstream(dir_ / "lib" / "MyIWApp.service") << "[Service]\n";
  std::ofstream(dir_ / "file") << "";
  const std::string etc = (dir_ / "etc").string();
  const std::string lib = (dir_ / "lib").string();
  const std::string missing = (dir_ / "run").string();
  const std::string not_a_dir = (dir_ / "file").string();
  // A folder that is missing, or an entry that is a plain file, is passed over and the search goes
  // on: {not_a_dir, lib} still finds the unit in lib.
  const struct {
    std::vector<std::string> path;
    bool known;
  } cases[] = {
      {{etc, missing, lib}, true},
      {{not_a_dir, lib}, true},
      {{etc, missing}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size());
    EXPECT_EQ(ServiceManager(etc, c.path).knows("MyIWApp"), c.known);
  }
  // INSTALL still writes to its own folder only.
  const ServiceManager manager(etc, {etc, lib});
  manager.install({"Other", "Other", "/opt/q/quorvia"});
  EXPECT_TRUE(fs::exists(dir_ / "etc" / "Other.service"));
  EXPECT_FALSE(fs::exists(dir_ / "lib" / "Other.service"));
  EXPECT_TRUE(manager.knows("Other"));
  // A folder that cannot be searched is a failure, not a "no".
  if (::geteuid() != 0) {
    // Root ignores permission bits, so this runs for other users only. The unit does lie in lib,
    // the next folder, yet the search must throw and not go on to it.
    fs::permissions(dir_ / "broken", fs::perms::none);
    EXPECT_THROW(ServiceManager(etc, {(dir_ / "broken").string(), lib}).knows("MyIWApp"),
                 std::system_error);
    // Given back so that TearDown can open the folder and remove it.
    fs::permissions(dir_ / "broken", fs::perms::owner_all);
  }
}

TEST(ServiceManager, SearchPathIsSystemdsOrTheUsualFolders) {
  // systemd's answer where it runs, the fallback elsewhere: either holds the
  // administrator's folder and the packaged one.
  const std::vector<std::string> path = unit_search_path();
  const auto has = [&](const char* dir) {
    return std::find(path.begin(), path.end(), dir) != path.end();
  };
  EXPECT_TRUE(has("/etc/systemd/system"));
  EXPECT_TRUE(has("/usr/lib/systemd/system") || has("/lib/systemd/system"));
  // find gives the end for a folder that is not listed, and so an index equal to the size. The
  // check therefore also holds where only /usr/lib/systemd/system is present.
  EXPECT_LT(std::find(path.begin(), path.end(), "/etc/systemd/system") - path.begin(),
            std::find(path.begin(), path.end(), "/lib/systemd/system") - path.begin());
}

TEST_F(ServiceHostTest, ManagerThatCannotBeOpened) {
  // This folder is never created. Unlike a missing entry in a search path given by the caller, it
  // makes knows() throw, here with ENOENT.
  const ServiceManager missing((dir_ / "nowhere").string());
  try {
    missing.knows("MyIWApp");
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  // Built by hand because host() always uses the units folder. This callback drops the kind, so
  // the text expected below has no "error: " in front.
  ServiceHost h(server_, parse_settings(std::vector<std::string>{"/INSTALL"}), missing,
                "/opt/q/quorvia", signals_,
                [this](MessageKind, const std::string& text) { messages_.push_back(text); });
  EXPECT_EQ(h.run(), 1);
  EXPECT_EQ(messages_, std::vector<std::string>{
                           "Service \"My Intraweb Application\" failed to install with error: "
                           "\"System Error.  Code: 2.\r\nNo such file or directory\""});
}

TEST_F(ServiceHostTest, RunsUnderTheManagerUntilSigterm) {
  testing::NotifySocket manager((dir_ / "notify").string());
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  // Declared before the future on purpose. If an assertion leaves the test early, the future is
  // destroyed first and waits for run() to return, while the host still exists.
  auto h = host({});
  auto result = std::async(std::launch::async, [&] { return h->run(); });
  // Waiting for this message orders the two threads: listening is read only after the service has
  // said that it is ready.
  const std::string ready = manager.receive();
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  EXPECT_NE(ready.find("STATUS=HTTP Port: 43210"), std::string::npos) << ready;
  EXPECT_TRUE(server_.listening);
  server_.set_sessions(2);  // nobody shows counts in service mode
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  // The stop comes at once.
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_FALSE(server_.listening);
  EXPECT_EQ(server_.shutdowns, 1);
  // The two sessions set above are gone, so the stop ended them and did not wait for them to
  // finish.
  EXPECT_EQ(server_.session_count(), 0u);
}

TEST_F(ServiceHostTest, ListenerFailureEndsTheService) {
  testing::NotifySocket manager((dir_ / "notify").string());
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  server_.fail_start = true;
  ::testing::internal::CaptureStderr();
  // No second thread is needed, as a failed start makes run() return by itself. Code 98 is
  // EADDRINUSE on Linux.
  EXPECT_EQ(host({})->run(), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quorvia: Service failed on start: System Error.  Code: 98."),
            std::string::npos)
      << err;
  EXPECT_EQ(messages_.size(), 1u);
  // The wait is bounded because no message is due.
  EXPECT_EQ(manager.receive(100ms), "");  // never READY
  // The server is shut down once even though its start failed.
  EXPECT_EQ(server_.shutdowns, 1);
}

TEST_F(ServiceHostTest, WithoutTheManagerItLogsAndEnds) {
  ::testing::internal::CaptureStderr();
  // "\INSTALL" chose service mode but is not INSTALL here: it tries to connect.
  EXPECT_EQ(host({"\\INSTALL"})->run(), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quorvia: The service process could not connect to the service manager"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(server_.listening);
  // A missing manager is reported on stderr alone, while a failed listener also reaches the
  // message callback.
  EXPECT_TRUE(messages_.empty());
}

}  // namespace
}  // namespace quorvia::host
