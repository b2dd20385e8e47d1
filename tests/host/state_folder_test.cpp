/*
 * Checks where state_file puts a program's .err file, given the program's path, an environment
 * lookup and a fallback home, and that the folder for it exists afterwards. The fixture builds a
 * scratch tree with one writable folder, one read-only folder and one plain file, and the table's
 * paths point into that tree or at system folders. The cases run in order on the same tree, so
 * folders made for one are still there for the next.
 */
#include "host/state_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace quorvia::host {
namespace {

namespace fs = std::filesystem;

class StateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree; the
    // removal clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("quorvia-state-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // No folder can be made below a file, not even by root.
    std::ofstream(dir_ / "file") << "";
  }
  void TearDown() override {
    // Without write permission on the folder, an ordinary user could not delete anything that had
    // ended up inside it.
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  std::string at(const std::string& relative) const { return (dir_ / relative).string(); }
  fs::path dir_;
};

TEST_F(StateFolder, AnInstalledCopyNeverWritesBesideItself) {
  using Env = std::map<std::string, std::string>;
  // The wanted paths fix the order STATE_DIRECTORY, XDG_STATE_HOME, HOME, fallback_home.
  // STATE_DIRECTORY may list several folders split by colons, and its first is used as it is,
  // while the others get a quorvia subfolder.
  const struct {
    const char* what;
    std::string executable;
    Env env;
    std::string fallback_home;
    std::string want;  // "" : standard error
  } cases[] = {
      {"a copy in a folder it may write",
       at("bin/quorvia"),
       {{"HOME", at("home")}},
       "",
       at("bin/quorvia.err")},
      {"installed, the service's folder first",
       "/usr/bin/quorvia",
       {{"STATE_DIRECTORY", at("service") + ":" + at("other")},
        {"XDG_STATE_HOME", at("xdg")},
        {"HOME", at("home")}},
       "",
       at("service/quorvia.err")},
      {"installed, XDG_STATE_HOME",
       "/usr/bin/quorvia",
       {{"XDG_STATE_HOME", at("xdg")}, {"HOME", at("home")}},
       "",
       at("xdg/quorvia/quorvia.err")},
      {"installed, HOME",
       "/usr/bin/quorvia",
       {{"HOME", at("home")}},
       "",
       at("home/.local/state/quorvia/quorvia.err")},
      {"installed, relative values are skipped",
       "/usr/bin/quorvia",
       {{"STATE_DIRECTORY", "state"}, {"XDG_STATE_HOME", "xdg"}, {"HOME", at("home")}},
       "",
       at("home/.local/state/quorvia/quorvia.err")},
      {"installed, without HOME: the user database's home",
       "/usr/bin/quorvia",
       {},
       at("db"),
       at("db/.local/state/quorvia/quorvia.err")},
      {"installed, a folder that cannot be made is passed over",
       "/usr/bin/quorvia",
       {{"STATE_DIRECTORY", at("file/service")}},
       at("db"),
       at("db/.local/state/quorvia/quorvia.err")},
      {"installed, nowhere to write",
       "/usr/bin/quorvia",
       {{"HOME", at("file/home")}},
       at("file/db"),
       ""},
      {"a copy in a folder it may not write", at("locked/quorvia"), {}, "", ""},
      {"/bin", "/bin/quorvia", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (::geteuid() == 0 && c.executable == at("locked/quorvia")) continue;  // root writes it
    // Answers like getenv, with null for an unset name. The pointer belongs to the map in the
    // case, which outlives the call.
    const Environment env = [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(state_file(c.executable, ".err", env, c.fallback_home), c.want);
    // SetUp makes only bin and locked, so a folder such as xdg/quorvia has to come from
    // state_file. An empty result has no folder to look for.
    if (!c.want.empty()) {
      EXPECT_TRUE(fs::is_directory(fs::path(c.want).parent_path()));
    }
  }
  // Nothing was made where it could not be used.
  EXPECT_TRUE(fs::is_empty(dir_ / "locked"));
}

}  // namespace
}  // namespace quorvia::host
