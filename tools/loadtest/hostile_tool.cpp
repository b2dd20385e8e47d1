// quorvia-hostile: hostile, malformed and slow HTTP traffic against the
// calculator server, for the soak run beside the honest load of quorvia-load.
//
// Each kind of input is tried again and again for the run's length, and every
// try is answered in one of a few ways (the calculator page, the resync page,
// one of the error pages, a redirect, a status from the listener, a dropped
// connection, no answer in time). Each kind names the ways it may be answered;
// any other answer is counted as unexpected and the first one is shown with
// the bytes that were sent. Tries that use a session use the tool's own
// sessions, and check that the session's page count moves exactly as it
// should (a refused or resynced request leaves it alone).
//
// Bounded: the run's time, a rate for the quick kinds, a fixed number of slow
// clients, a cap on the sessions it starts (each one lives 10 minutes on the
// server), and a time limit on every try. Loopback only: any other host is
// refused before a socket is opened.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/loadtest/hostile_connection.h"
#include "tools/loadtest/hostile_context.h"
#include "tools/loadtest/hostile_kinds.h"
#include "tools/loadtest/json_report.h"
#include "tools/loadtest/loopback_http.h"
#include "tools/loadtest/option_parser.h"

namespace quorvia::loadtest {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxThreads = 256;

constexpr Usage kUsage = {
    "quorvia-hostile",
    "usage: quorvia-hostile --port P [--host 127.0.0.1] [--duration S] [--threads T]\n"
    "         [--slow N] [--rate R] [--max-sessions N] [--seed N] [--json]\n"
    "  --threads   threads for the quick kinds (4)\n"
    "  --slow      slow clients: trickled headers and bodies, stalls (32)\n"
    "  --rate      quick tries per second, all threads together (300)\n"
    "  --max-sessions  sessions the tool may start (200); each lives 10 min\n"
    "  --json      the figures as one JSON object on stdout, the report on stderr\n"
    "Exits 0 when every answer was one its kind allows, 4 when not, 1 when the\n"
    "server could not be reached, 2 on bad arguments.\n"};

[[noreturn]] void usage_error(const std::string& message) {
  usage_exit(kUsage, message);
}

Options parse_options(int argc, char** argv) {
  Options o;
  OptionParser p;
  p.text("--host", o.host);
  p.integer("--port", o.port, 1, 65535);
  p.number("--duration", o.duration, 1, 3600);
  p.integer("--threads", o.threads, 1, 64);
  p.integer("--slow", o.slow, 0, kMaxThreads);
  p.number("--rate", o.rate, 1, 100000);
  p.integer("--max-sessions", o.max_sessions, 0, 100000);
  p.integer("--seed", o.seed, 0, 1000000000000000);
  p.flag("--json", o.json);
  p.help("hostile HTTP traffic for the soak run");
  try {
    p.parse(argc, argv);
    if (!p.given("--port")) throw UsageError("--port is required");
  } catch (const UsageError& e) {
    usage_error(e.what());
  }
  return o;
}

// --- Running ---------------------------------------------------------------------

std::size_t draw(Ctx& c, const std::vector<std::size_t>& pool, int total) {
  while (true) {
    int roll = c.pick(0, total - 1);
    std::size_t chosen = pool.back();
    for (std::size_t i : pool) {
      roll -= kKinds[i].weight;
      if (roll < 0) {
        chosen = i;
        break;
      }
    }
    const Kind& kind = kKinds[chosen];
    if (kind.min_gap.count() == 0) return chosen;
    auto& last = *c.shared.last_start[chosen];
    std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t before = last.load();
    auto gap = std::chrono::duration_cast<Clock::duration>(kind.min_gap).count();
    if (now - before >= gap && last.compare_exchange_strong(before, now)) return chosen;
  }
}

// `first`: a kind to try before the drawn ones.
void run_thread(Ctx& c, bool slow, std::optional<std::size_t> first) {
  if (first) kKinds[*first].run(c, *first);
  std::vector<std::size_t> pool;
  int total = 0;
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].slow == slow && kKinds[i].weight > 0) {
      pool.push_back(i);
      total += kKinds[i].weight;
    }
  }
  auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(c.o.threads / c.o.rate));
  auto next = Clock::now();
  while (Clock::now() < c.end) {
    std::size_t k = draw(c, pool, total);
    auto began = Clock::now();
    kKinds[k].run(c, k);
    if (slow) {
      // A kind that does not fit the time left returns at once: no spinning.
      if (Clock::now() - began < 10ms) std::this_thread::sleep_for(50ms);
    } else {
      next += interval;
      auto now = Clock::now();
      if (next < now - 1s) next = now;  // a slow try does not earn a burst
      if (next > now) std::this_thread::sleep_until(std::min(next, c.end));
    }
  }
}

int run(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  std::optional<Target> target = loopback_target(o.host, o.port);
  if (!target) usage_error("refusing host \"" + o.host + "\": only loopback addresses are allowed");
  signal(SIGPIPE, SIG_IGN);

  Shared shared;
  shared.sessions_left = o.max_sessions;
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    shared.last_start.push_back(std::make_unique<std::atomic<std::int64_t>>(0));
  }
  auto start = Clock::now();
  auto end = start + in_seconds(o.duration);

  // Reachable at all? Otherwise every try would just be "refused".
  if (int fd = connect_to(*target, start + 5s); fd >= 0) {
    close(fd);
  } else {
    std::fprintf(stderr, "quorvia-hostile: cannot connect to %s\n", target->host_header.c_str());
    return 1;
  }

  int n = o.threads + o.slow;
  std::vector<std::unique_ptr<Ctx>> ctxs;
  for (int i = 0; i < n; ++i) {
    ctxs.push_back(
        std::make_unique<Ctx>(Ctx{o,
                                  *target,
                                  shared,
                                  end,
                                  std::mt19937_64(o.seed * 7919 + static_cast<std::uint64_t>(i)),
                                  std::vector<KindStats>(kKinds.size()),
                                  {}}));
  }
  std::string error = run_on_threads(ctxs.size(), [&](std::size_t i) {
    // Stalls fit only while 45 s are left: two slow clients open with one
    // each, so that every run long enough tries them.
    const auto slow_index = static_cast<int>(i) - o.threads;
    std::optional<std::size_t> first;
    if (slow_index == 0) first = kind_index("stall_header");
    if (slow_index == 1) first = kind_index("stall_body");
    run_thread(*ctxs[i], slow_index >= 0, first);
  });
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (!error.empty()) {
    std::fprintf(stderr, "quorvia-hostile: %s\n", error.c_str());
    return 1;
  }

  std::vector<KindStats> all(kKinds.size());
  for (auto& ctx : ctxs) {
    for (std::size_t i = 0; i < kKinds.size(); ++i) all[i].merge(ctx->stats[i]);
  }
  std::uint64_t tried = 0, unexpected = 0, refused = 0;
  // With --json, stdout carries the figures alone.
  std::FILE* out = o.json ? stderr : stdout;
  JsonObject kinds;
  std::fprintf(out,
               "quorvia-hostile: %.1f s against %s, %d quick threads at %.0f/s, %d slow clients, "
               "%d sessions started\n",
               elapsed, target->host_header.c_str(), o.threads, o.rate, o.slow,
               shared.sessions_started.load());
  std::fprintf(out, "  %-18s %7s %5s  %s\n", "kind", "tried", "unexp", "answers");
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    const KindStats& s = all[i];
    tried += s.tried;
    unexpected += s.unexpected;
    if (auto it = s.answers.find("refused"); it != s.answers.end()) refused += it->second;
    std::string answers;
    for (const auto& [key, count] : s.answers) {
      answers += (answers.empty() ? "" : ", ") + key + " " + std::to_string(count);
    }
    if (s.tried == 0) answers = "(not tried: the run is too short or the budget spent)";
    std::fprintf(out, "  %-18s %7llu %5llu  %s", std::string(kKinds[i].name).c_str(),
                 static_cast<unsigned long long>(s.tried),
                 static_cast<unsigned long long>(s.unexpected), answers.c_str());
    if (s.max_drop_seconds > 0) {
      std::fprintf(out, "; dropped after %.1f..%.1f s", s.min_drop_seconds, s.max_drop_seconds);
    }
    if (s.tried > 0 && s.max_seconds >= 1) std::fprintf(out, "; slowest %.1f s", s.max_seconds);
    std::fprintf(out, "\n");
    JsonObject counts;
    for (const auto& [key, count] : s.answers) counts.count(key, count);
    JsonObject kind;
    kind.count("tried", s.tried)
        .count("unexpected", s.unexpected)
        .object("answers", counts)
        .number("slowest_seconds", s.max_seconds)
        .text("first_unexpected", s.first_unexpected);
    kinds.object(kKinds[i].name, kind);
  }
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (!all[i].first_unexpected.empty()) {
      std::fprintf(out, "  first unexpected in %s (%s): %s\n", std::string(kKinds[i].name).c_str(),
                   std::string(kKinds[i].what).c_str(), all[i].first_unexpected.c_str());
    }
  }
  if (o.json) {
    JsonObject j;
    j.text("tool", "quorvia-hostile")
        .text("target", target->host_header)
        .number("seconds", elapsed)
        .count("tried", tried)
        .count("unexpected", unexpected)
        .count("refused", refused)
        .count("sessions", static_cast<std::uint64_t>(shared.sessions_started.load()))
        .object("kinds", kinds);
    std::printf("%s\n", j.str().c_str());
  }
  std::fflush(stdout);
  if (tried == 0) return 1;
  return unexpected == 0 ? 0 : 4;
}

}  // namespace
}  // namespace quorvia::loadtest

int main(int argc, char** argv) {
  return quorvia::loadtest::run_main("quorvia-hostile", quorvia::loadtest::run, argc, argv);
}
