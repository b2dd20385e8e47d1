/*
 * Looks up which of a fixed list of browsers are on PATH and starts a browser on a URL without
 * making the caller wait. The program is spawned in its own session, and a background thread then
 * waits for it to end. A failed start and an unsuccessful end both reach the caller's callback as
 * a line with a number.
 */
#include "host/browser_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace quorvia::host {
namespace {

constexpr const char* kKnownBrowsers[] = {"firefox",
                                          "firefox-esr",
                                          "chromium",
                                          "chromium-browser",
                                          "google-chrome",
                                          "brave-browser",
                                          "microsoft-edge",
                                          "vivaldi",
                                          "opera",
                                          "epiphany-browser",
                                          "falkon",
                                          "konqueror",
                                          "w3m",
                                          "lynx"};

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string file = dir + '/' + name;
    struct stat st;
    // access alone would accept a directory, whose execute bit only permits searching it, so the
    // entry must be a regular file too. stat follows symbolic links, so a linked browser counts.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(file.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

std::string failure_message(int number) {
  return "Error " + std::to_string(number) + " while launching browser.";
}

}  // namespace

std::vector<std::string> installed_browsers() {
  std::vector<std::string> found;
  for (const char* name : kKnownBrowsers) {
    if (on_path(name)) found.emplace_back(name);
  }
  return found;
}

// on_failure runs on the calling thread when the program cannot be started, but on a detached
// thread when it fails later, perhaps long after this function has returned. It must be callable
// from both.
void launch_browser(const std::string& url, const std::string& browser,
                    std::function<void(const std::string&)> on_failure) {
  const std::string program = browser.empty() ? "xdg-open" : browser;
  // A browser name is a program name, never an option or a path elsewhere.
  if (program.front() == '-') {
    on_failure(failure_message(EINVAL));
    return;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals are inherited across exec, so the browser gets an empty mask and
  // the default SIGPIPE whatever the host has set.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the defaults above take effect only through these flags.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  // The browser's chatter must not mix with the host's log on standard output.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string url_arg = url;
  std::string program_arg = program;
  char* argv[] = {program_arg.data(), url_arg.data(), nullptr};
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, program.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    on_failure(failure_message(err));
    return;
  }
  // xdg-open may stay until the browser closes; nobody waits for it but this thread.
  std::thread([pid, on_failure = std::move(on_failure)] {
    int status = 0;
    // Reaps the child, which would otherwise stay a zombie. On an error other than EINTR, status
    // is still 0 and nothing is reported.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      on_failure(failure_message(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
      // Death by signal 15 is reported as 143, as a shell would number it.
      on_failure(failure_message(128 + WTERMSIG(status)));
    }
  }).detach();
}

}  // namespace quorvia::host
