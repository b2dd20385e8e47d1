/*
 * Chooses where a file named after the executable goes: beside it when that folder is writable and
 * not a system one, else in the first usable state folder. The environment comes in as a function,
 * so callers can supply their own values.
 */
#include "host/state_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvia::host {
namespace {

// The trailing slash matters: "/usr/bin" matches, "/usrdata" does not.
bool is_installed_folder(const std::string& folder) {
  return folder.starts_with("/usr/") || folder == "/bin" || folder == "/sbin";
}

// Makes each level in turn; true when the whole path is then a folder this
// process may write.
bool make_folder(const std::string& path) {
  // "/a/b" makes "/a", then "/a/b". Results of mkdir are ignored because existing levels fail too;
  // the checks below decide.
  for (std::string::size_type at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    ::mkdir(path.substr(0, at).c_str(), 0700);
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::string absolute(const char* value) {
  // Null and relative values become empty, which drops that candidate.
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

}  // namespace

Environment process_environment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

std::string database_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr)
    return {};
  // pw_dir points into buffer, so it is copied out here.
  return found->pw_dir;
}

std::string state_file(const std::string& executable, const char* extension, const Environment& env,
                       const std::string& fallback_home) {
  const std::string::size_type slash = executable.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : executable.substr(0, slash);
  if (!is_installed_folder(folder) && ::access(folder.c_str(), W_OK) == 0)
    return executable + extension;

  std::string state_directory = absolute(env("STATE_DIRECTORY"));
  // systemd separates several folders with colons; the first is used.
  state_directory = state_directory.substr(0, state_directory.find(':'));
  const std::string xdg = absolute(env("XDG_STATE_HOME"));
  const std::string home = absolute(env("HOME"));
  const std::string fallback = fallback_home.starts_with('/') ? fallback_home : std::string();
  const std::string candidates[] = {
      state_directory,
      xdg.empty() ? xdg : xdg + "/quorvia",
      home.empty() ? home : home + "/.local/state/quorvia",
      fallback.empty() ? fallback : fallback + "/.local/state/quorvia",
  };
  const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
  for (const std::string& candidate : candidates) {
    // Folders are made only as they are tried. With HOME=/home/u alone set, /usr/bin/quorvia and
    // ".err" give /home/u/.local/state/quorvia/quorvia.err.
    if (!candidate.empty() && make_folder(candidate)) return candidate + "/" + name + extension;
  }
  return {};
}

}  // namespace quorvia::host
