#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_mode.h"
#include "host/settings.h"

namespace quorvia::host {
namespace {

struct Case {
  std::vector<std::string> args;
  bool booted;
  bool unit_known;
  HostMode mode;
  bool install;  // what the service shell reads
  bool uninstall;
  bool silent;
};

TEST(CommandLine, SwitchesAndHostMode) {
  const Case cases[] = {
      // No switch: the unit decides, on systemd only.
      {{}, true, false, HostMode::kDesktop, false, false, false},
      {{}, true, true, HostMode::kService, false, false, false},
      {{}, false, true, HostMode::kDesktop, false, false, false},
      // noservice wins over everything, in any spelling.
      {{"-noservice"}, true, true, HostMode::kDesktop, false, false, false},
      {{"/NOSERVICE"}, true, true, HostMode::kDesktop, false, false, false},
      {{"/NoService", "/INSTALL"}, true, false, HostMode::kDesktop, true, false, false},
      // Registration asks for service mode even without the unit.
      {{"/INSTALL", "/SILENT"}, true, false, HostMode::kService, true, false, true},
      {{"-install"}, true, false, HostMode::kService, true, false, false},
      {{"-Uninstall", "-silent"}, true, false, HostMode::kService, false, true, true},
      {{"/install"}, false, false, HostMode::kDesktop, true, false, false},
      // A backslash counts for the choice but not for the service shell.
      {{"\\INSTALL"}, true, false, HostMode::kService, false, false, false},
      {{"\\uninstall"}, true, false, HostMode::kService, false, false, false},
      {{"\\noservice"}, true, true, HostMode::kService, false, false, false},
      // Only whole arguments with a prefix are switches.
      {{"INSTALL"}, true, false, HostMode::kDesktop, false, false, false},
      {{"--install"}, true, false, HostMode::kDesktop, false, false, false},
      {{"/installer"}, true, false, HostMode::kDesktop, false, false, false},
      {{"/"}, true, false, HostMode::kDesktop, false, false, false},
      {{""}, true, false, HostMode::kDesktop, false, false, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown + (c.booted ? "booted" : "not booted") + (c.unit_known ? ", unit" : ""));
    const Settings cl = parse_settings(c.args);
    bool asked = false;
    const HostMode mode = choose_host_mode(cl, c.booted, [&] {
      asked = true;
      return c.unit_known;
    });
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(cl.install, c.install);
    EXPECT_EQ(cl.uninstall, c.uninstall);
    EXPECT_EQ(cl.silent, c.silent);
    // The manager is opened only when its answer matters.
    if (!c.booted || cl.no_service || cl.asks_for_registration) {
      EXPECT_FALSE(asked);
    }
  }
}

TEST(CommandLine, DesktopSwitches) {
  const char* argv[] = {"quorvia", "/launchbrowser", "-MINIMIZE", "x"};
  const Settings cl = parse_settings(4, argv);
  EXPECT_TRUE(cl.launch_browser);
  EXPECT_TRUE(cl.minimize);
  EXPECT_FALSE(cl.no_service);
  // The program's own name is not an argument.
  const char* named[] = {"/install"};
  EXPECT_FALSE(parse_settings(1, named).install);
}

TEST(CommandLine, HelpAndVersionRequests) {
  const struct {
    std::vector<std::string> args;
    InfoRequest request;
  } cases[] = {
      {{}, InfoRequest::kNone},
      {{"--help"}, InfoRequest::kHelp},
      {{"-h"}, InfoRequest::kHelp},
      {{"-help"}, InfoRequest::kHelp},
      {{"/HELP"}, InfoRequest::kHelp},
      {{"--HELP"}, InfoRequest::kHelp},
      {{"-H"}, InfoRequest::kHelp},
      {{"/h"}, InfoRequest::kHelp},
      {{"-?"}, InfoRequest::kHelp},
      {{"/?"}, InfoRequest::kHelp},
      {{"--Version"}, InfoRequest::kVersion},
      {{"--version"}, InfoRequest::kVersion},
      {{"-Version"}, InfoRequest::kVersion},
      {{"/version"}, InfoRequest::kVersion},
      // The first one counts, whatever else is there.
      {{"/noservice", "--version", "-h"}, InfoRequest::kVersion},
      {{"-install", "-h", "--version"}, InfoRequest::kHelp},
      // Near misses are no requests.
      {{"?"}, InfoRequest::kNone},
      {{"--h"}, InfoRequest::kNone},
      {{"help"}, InfoRequest::kNone},
      {{"\\help"}, InfoRequest::kNone},
      {{"--versions"}, InfoRequest::kNone},
      {{"-v"}, InfoRequest::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(parse_settings(c.args).info_request, c.request);
  }
}

TEST(CommandLine, UnknownArgumentsAreNamed) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> unknown;
  } cases[] = {
      {{}, {}},
      {{"-noservice", "/LAUNCHBROWSER", "-minimize", "/Install", "-silent", "-UNINSTALL"}, {}},
      // The backslash forms count for the choice of host mode.
      {{"\\INSTALL", "\\uninstall"}, {}},
      {{"--help", "-?", "/Version"}, {}},
      // Each unknown argument once, in order, as it was given.
      {{"--port", "8080", "-noservice"}, {"--port", "8080"}},
      {{"--noservice", "noservice", "\\noservice", "/installer", "/", "-", ""},
       {"--noservice", "noservice", "\\noservice", "/installer", "/", "-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(parse_settings(c.args).unknown_arguments, c.unknown);
  }
}

TEST(CommandLine, ManagerFailureEndsTheChoice) {
  const Settings cl;
  EXPECT_THROW(choose_host_mode(cl, true, []() -> bool { throw std::runtime_error("no manager"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace quorvia::host
