/*
 * Searches PATH for browsers and starts one as a child process. An error from starting it reaches
 * on_failure before launch_browser() returns, while a bad end later on is reported from the
 * detached thread that waits for the child. The callback can therefore run on either thread, and
 * what it captures must stay valid until the child has ended.
 */
#include "host/interactive/browser_launcher.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "host/spawn.h"

namespace quorvia::host {
namespace {

// installed_browsers() returns its finds in this order.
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
    // An empty PATH entry conventionally means the current folder, which is not searched here.
    if (dir.empty()) continue;
    const std::string file = dir + '/' + name;
    struct stat st;
    // A folder can pass the X_OK test too, since there the bit means search permission, so the
    // file type is checked as well.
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

void launch_browser(const std::string& url, const std::string& browser,
                    std::function<void(const std::string&)> on_failure) {
  const std::string program = browser.empty() ? "xdg-open" : browser;
  // A browser name is a program name, never an option or a path elsewhere.
  if (program.front() == '-') {
    // No system call has failed at this point, so the error number is supplied by hand.
    on_failure(failure_message(EINVAL));
    return;
  }
  // The browser's chatter must not mix with the host's log on standard output.
  pid_t pid = 0;
  const int err = spawn_program({program, url}, {.quiet = true, .own_session = true}, pid);
  if (err != 0) {
    on_failure(failure_message(err));
    return;
  }
  // xdg-open may stay until the browser closes; nobody waits for it but this thread.
  std::thread([pid, on_failure = std::move(on_failure)] {
    const int status = wait_for_child(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      on_failure(failure_message(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
      // Death by a signal is numbered as shells do it: signal 9 is reported as error 137.
      on_failure(failure_message(128 + WTERMSIG(status)));
    }
  }).detach();
}

}  // namespace quorvia::host
