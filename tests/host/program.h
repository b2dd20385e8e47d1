#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/host/file_text.h"

namespace quorvia::host::testing {

// The real quorvia, copied into a directory of its own so that its ".err"
// and ".iwb" files are the test's alone, and started without a display or
// a service manager unless the test gives one. desktop, when given, is where
// quorvia-desktop is copied to, relative to that directory ("quorvia-desktop"
// beside it, "../libexec/quorvia/quorvia-desktop"); without it a desktop
// start has no desktop program to hand over to.
class Program {
 public:
  explicit Program(std::filesystem::path dir, [[maybe_unused]] const std::string& desktop = {})
      : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    exe_ = dir_ / "quorvia";
    if (!std::filesystem::exists(exe_)) std::filesystem::copy_file(QUORVIA_PATH, exe_);
#ifndef QUORVIA_DESKTOP_PATH
    static_cast<void>(desktop);
#else
    if (!desktop.empty()) {
      const std::filesystem::path to = dir_ / desktop;
      std::filesystem::create_directories(to.parent_path());
      if (!std::filesystem::exists(to)) std::filesystem::copy_file(QUORVIA_DESKTOP_PATH, to);
    }
#endif
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  const std::filesystem::path& exe() const {
    return exe_;
  }

  // On pipes, standard input /dev/null; with terminal, on a pty (output and
  // errors both on it).
  void start(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {}, bool terminal = false) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "NOTIFY_SOCKET" ||
          key == "INVOCATION_ID" || key == "JOURNAL_STREAM" || key.rfind("QUORVIA_", 0) == 0 ||
          env.contains(key)) {
        continue;
      }
      envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + '=' + v);
    std::vector<std::string> argv_s{exe_.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    output_.clear();
    errors_.clear();

    if (terminal) {
      int master = -1;
      pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
      if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      out_ = master;
      return;
    }
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    posix_spawn_file_actions_adddup2(&files, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    ::posix_spawn(&pid_, argv[0], &files, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  // Reads until the output (or errors) so far contain want; false after 10 s.
  bool output_has(const std::string& want) {
    return read_until(out_, output_, want);
  }
  bool errors_have(const std::string& want) {
    return read_until(err_, errors_, want);
  }
  const std::string& output() const {
    return output_;
  }
  const std::string& errors() const {
    return errors_;
  }

  // The port of the "HTTP Port: N" line.
  int port() {
    // A terminal writes its line ends as CR LF.
    if (!read_until(out_, output_, "---------------------\n\n", "---------------------\r\n\r\n"))
      return 0;
    const auto at = output_.find("HTTP Port: ");
    return at == std::string::npos ? 0 : std::stoi(output_.substr(at + 11));
  }

  void type(const std::string& text) {
    [[maybe_unused]] auto n = ::write(out_, text.data(), text.size());
  }
  void signal(int sig) {
    ::kill(pid_, sig);
  }

  // The exit status, or nothing when it has not ended within the wait.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        drain(out_, output_);
        drain(err_, errors_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return std::nullopt;
  }

 private:
  static bool read_some(int fd, std::string& text, int timeout_ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  static void drain(int fd, std::string& text) {
    while (read_some(fd, text, 50)) {
    }
  }
  static bool read_until(int fd, std::string& text, const std::string& want,
                         const std::string& or_want = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(want) == std::string::npos &&
           (or_want.empty() || text.find(or_want) == std::string::npos)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(fd, text, static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  std::filesystem::path dir_;
  std::filesystem::path exe_;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string output_, errors_;
};

// `request` sent on one loopback connection; everything answered until the
// server closes, or "" when nobody answers.
inline std::string http_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    [[maybe_unused]] auto n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

// One HTTP request on loopback; the whole answer, or "" when nobody answers.
inline std::string http_get(int port, const std::string& path) {
  return http_exchange(port, "GET " + path +
                                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) "
                                 "Gecko/20100101 Firefox/120.0\r\nConnection: close\r\n\r\n");
}

// A press's POST on loopback; the whole answer.
inline std::string http_post(int port, const std::string& path, const std::string& body) {
  return http_exchange(port,
                       "POST " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Gecko/20100101\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// The identifier of a start's redirect (24 upper-case hex digits), "" when
// the answer is no 302 to a session.
inline std::string start_session(int port) {
  const std::string answer = http_get(port, "/");
  const std::string prefix = "Location: http://127.0.0.1:" + std::to_string(port) + "/EXEC/0/";
  const auto at = answer.find(prefix);
  if (answer.rfind("HTTP/1.1 302", 0) != 0 || at == std::string::npos) return {};
  std::string id = answer.substr(at + prefix.size(), 24);
  if (id.size() != 24 || id.find_first_not_of("0123456789ABCDEF") != std::string::npos) return {};
  return id;
}

// A free port for a fixed-port start: the system picks it, the test lets it go.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    addr.sin_port = 0;
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts p with env, expecting the refusal a bad setting gets: exit status
// 1, "Error: <message>" as an entry of the failure log, no start-up lines.
inline ::testing::AssertionResult refuses_start(Program& p,
                                                const std::map<std::string, std::string>& env,
                                                const std::string& message) {
  const std::filesystem::path log = p.exe().string() + ".err";
  std::filesystem::remove(log);
  p.start({}, env);
  const std::optional<int> status = p.wait();
  const std::string text = slurp(log);
  if (status != 1) {
    return ::testing::AssertionFailure()
           << "exit status " << (status ? std::to_string(*status) : "none, still running")
           << "; log:\n"
           << text;
  }
  if (text.find("\r\nError: " + message + "\r\n") == std::string::npos)
    return ::testing::AssertionFailure() << "no \"" << message << "\" in the log:\n" << text;
  if (!p.output().empty())
    return ::testing::AssertionFailure() << "start-up lines:\n" << p.output();
  return ::testing::AssertionSuccess();
}

}  // namespace quorvia::host::testing
