// quorvia-flood: one client that opens connections to a server and holds
// them without ever finishing a request, for the flood bench beside the
// honest load of quorvia-load.
//
// It keeps --connections open until the run's time is up or a SIGINT or
// SIGTERM ends it: a share of them sends nothing at all, the rest a request
// line and one header and never the end. Whatever the server closes is
// opened again, as a flood renews itself, at up to --rate new connections
// a second: a client that opens them faster than the server can accept is
// a SYN flood, which fills the kernel's accept queue (and its connection
// tracking) whatever the server does. The connections come from --sources
// loopback addresses from --from on (127.0.1.1, 127.0.1.2, ...), so that the
// flood neither shares the honest clients' address nor runs out of ports.
// Its figures: how many it held at most and at the end, opened, closed by
// the server, and connects that failed.
//
// Loopback only: any other target or source is refused before a socket is
// opened.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/loadtest/json_report.h"
#include "tools/loadtest/loopback_http.h"
#include "tools/loadtest/option_parser.h"

namespace quorvia::loadtest {
namespace {

using namespace std::chrono_literals;

// SIGINT or SIGTERM ends the run early, figures and all.
volatile sig_atomic_t ended = 0;
void on_end(int /*signal*/) {
  ended = 1;
}

constexpr Usage kUsage = {
    "quorvia-flood",
    "usage: quorvia-flood --port P [--host 127.0.0.1] [--connections N] [--duration S]\n"
    "         [--rate R] [--silent-share F] [--from 127.0.1.1] [--sources K] [--json]\n"
    "  --connections   connections held open at once (1000)\n"
    "  --rate          new connections a second at most (5000)\n"
    "  --silent-share  the share of them that sends nothing (0.5); the rest send a\n"
    "                  request line and one header, never the end\n"
    "  --from          the first source address; --sources (4) of them in turn\n"
    "  --json          the figures as one JSON object on stdout\n"
    "Exits 0 after the run, 1 when the server could not be reached at all, 2 on\n"
    "bad arguments.\n"};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int connections = 1000;
  double duration = 10;
  double rate = 5000;
  double silent_share = 0.5;
  std::string from = "127.0.1.1";
  int sources = 4;
  bool json = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  OptionParser p;
  p.text("--host", o.host);
  p.integer("--port", o.port, 1, 65535);
  p.integer("--connections", o.connections, 1, 1000000);
  p.seconds("--duration", o.duration, 3600);
  p.number("--rate", o.rate, 1, 1e7);
  p.number("--silent-share", o.silent_share, 0, 1);
  p.text("--from", o.from);
  p.integer("--sources", o.sources, 1, 250);
  p.flag("--json", o.json);
  p.help("holds idle connections to a server on loopback");
  try {
    p.parse(argc, argv);
    if (!p.given("--port")) throw UsageError("--port is required");
  } catch (const UsageError& e) {
    usage_exit(kUsage, e.what());
  }
  return o;
}

// The state of one held connection, by descriptor.
enum class Slot : std::uint8_t { kFree, kConnecting, kHeld };

struct Flood {
  explicit Flood(const Options& options) : o(options) {}
  const Options& o;
  sockaddr_in target{};
  std::uint32_t first_source = 0;  // host order
  int epoll_fd = -1;
  std::vector<Slot> slots;  // by descriptor
  std::vector<bool> silent;
  std::uint64_t opened = 0, closed_by_server = 0, connect_errors = 0, started = 0;
  int open = 0, held = 0, held_max = 0;
  std::string partial;

  void start_one() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++connect_errors;
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(
        first_source + static_cast<std::uint32_t>(started % static_cast<unsigned>(o.sources)));
    const bool quiet = static_cast<double>(started % 1000) < o.silent_share * 1000;
    ++started;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
         errno != EINPROGRESS)) {
      ::close(fd);
      ++connect_errors;
      return;
    }
    epoll_event event{EPOLLOUT | EPOLLIN | EPOLLRDHUP, {.fd = fd}};
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    const auto at = static_cast<std::size_t>(fd);
    if (slots.size() <= at) {
      slots.resize(at + 1, Slot::kFree);
      silent.resize(at + 1, false);
    }
    slots[at] = Slot::kConnecting;
    silent[at] = quiet;
    ++open;
  }

  void end(int fd, bool by_server) {
    const auto at = static_cast<std::size_t>(fd);
    if (slots[at] == Slot::kHeld) --held;
    if (by_server) ++closed_by_server;
    slots[at] = Slot::kFree;
    --open;
    ::close(fd);
  }

  void on_event(const epoll_event& event) {
    const int fd = event.data.fd;
    const auto at = static_cast<std::size_t>(fd);
    if (slots[at] == Slot::kConnecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        ++connect_errors;
        end(fd, false);
        return;
      }
      if ((event.events & EPOLLOUT) != 0) {
        slots[at] = Slot::kHeld;
        ++held;
        ++opened;
        held_max = std::max(held_max, held);
        epoll_event wait_for_end{EPOLLIN | EPOLLRDHUP, {.fd = fd}};
        ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &wait_for_end);
        if (!silent[at]) ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
      }
      if ((event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
    }
    // Whatever the server sends (a 408, say) is read and dropped; its close
    // ends the connection, which is opened again.
    char buffer[512];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      end(fd, true);
      return;
    }
  }
};

int run(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  const std::optional<Target> target = loopback_target(o.host, o.port);
  if (!target || target->addr.ss_family != AF_INET)
    usage_exit(kUsage, "refusing host \"" + o.host + "\": only IPv4 loopback addresses");
  in_addr first{};
  if (::inet_pton(AF_INET, o.from.c_str(), &first) != 1 || (ntohl(first.s_addr) >> 24) != 127 ||
      ((ntohl(first.s_addr) + static_cast<std::uint32_t>(o.sources) - 1) >> 24) != 127)
    usage_exit(kUsage, "refusing source \"" + o.from + "\": only 127.0.0.0/8");

  // As many descriptors as the system lets this process have.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int most = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 32;
  if (o.connections > most)
    usage_exit(kUsage, "--connections " + std::to_string(o.connections) +
                           " is more than this process's descriptor limit allows (" +
                           std::to_string(most) + "): run several");

  Flood f(o);
  std::memcpy(&f.target, &target->addr, sizeof f.target);
  f.first_source = ntohl(first.s_addr);
  f.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  f.partial = "GET /flood HTTP/1.1\r\nHost: " + target->host_header + "\r\n";
  const auto begun = Clock::now();
  const auto stop = begun + in_seconds(o.duration);
  std::vector<epoll_event> events(1024);
  double allowance = 0;
  auto last = begun;
  struct sigaction end_action {};
  end_action.sa_handler = on_end;
  ::sigaction(SIGINT, &end_action, nullptr);
  ::sigaction(SIGTERM, &end_action, nullptr);
  while (Clock::now() < stop && ended == 0) {
    const auto now = Clock::now();
    allowance = std::min(allowance + o.rate * std::chrono::duration<double>(now - last).count(),
                         std::max(1.0, o.rate / 100));
    last = now;
    for (; allowance >= 1 && f.open < o.connections; allowance -= 1) f.start_one();
    const int n = ::epoll_wait(f.epoll_fd, events.data(), static_cast<int>(events.size()), 10);
    for (int i = 0; i < n; ++i) f.on_event(events[static_cast<std::size_t>(i)]);
  }
  const int held_at_end = f.held;
  for (std::size_t fd = 0; fd < f.slots.size(); ++fd) {
    if (f.slots[fd] != Slot::kFree) ::close(static_cast<int>(fd));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  if (f.opened == 0) {
    std::fprintf(stderr, "quorvia-flood: no connection to %s was made\n",
                 target->host_header.c_str());
    return 1;
  }
  std::FILE* out = o.json ? stderr : stdout;
  std::fprintf(out,
               "quorvia-flood: %.1f s against %s: held %d at most, %d at the end; opened %llu, "
               "closed by the server %llu, connects failed %llu\n",
               seconds, target->host_header.c_str(), f.held_max, held_at_end,
               static_cast<unsigned long long>(f.opened),
               static_cast<unsigned long long>(f.closed_by_server),
               static_cast<unsigned long long>(f.connect_errors));
  if (o.json) {
    JsonObject j;
    j.text("tool", "quorvia-flood")
        .text("target", target->host_header)
        .number("seconds", seconds)
        .count("connections", static_cast<std::uint64_t>(o.connections))
        .count("held_max", static_cast<std::uint64_t>(f.held_max))
        .count("held_at_end", static_cast<std::uint64_t>(held_at_end))
        .count("opened", f.opened)
        .count("closed_by_server", f.closed_by_server)
        .count("connect_errors", f.connect_errors);
    std::printf("%s\n", j.str().c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace quorvia::loadtest

int main(int argc, char** argv) {
  return quorvia::loadtest::run_main("quorvia-flood", quorvia::loadtest::run, argc, argv);
}
