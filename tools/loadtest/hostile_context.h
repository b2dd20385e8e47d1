#pragma once

// What each of quorvia-hostile's threads carries from try to try: the run's
// options and end, its random numbers, its tallies per kind, and the tool's
// own session, whose page count every try that uses it checks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tools/loadtest/hostile_connection.h"
#include "tools/loadtest/hostile_kinds.h"
#include "tools/loadtest/hostile_outcome.h"
#include "tools/loadtest/loopback_http.h"

namespace quorvia::loadtest {

// A request cut short and half-closed: the server should give up at once.
// libmicrohttpd sometimes misses the end of input and waits for its idle
// timeout instead; bounded by that timeout, so only counted.
inline constexpr std::chrono::seconds kEofLimit{1};
inline constexpr std::chrono::seconds kQuickLimit{10};  // per try of a quick kind

// What the command line asks for.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  double duration = 30;
  int threads = 4;  // quick kinds
  int slow = 32;    // slow clients, each on a thread of its own
  double rate = 300;
  int max_sessions = 200;
  std::uint64_t seed = 1;
  bool json = false;  // the figures as one JSON object on stdout, the report on stderr
};

// One kind's tallies on one thread, merged over the threads for the report.
struct KindStats {
  std::uint64_t tried = 0;
  std::uint64_t unexpected = 0;
  std::map<std::string, std::uint64_t> answers;
  std::string first_unexpected;
  double max_seconds = 0;
  double min_drop_seconds = 1e9;  // stalls: when the server gave up on them
  double max_drop_seconds = 0;

  void merge(const KindStats& s) {
    tried += s.tried;
    unexpected += s.unexpected;
    for (const auto& [k, v] : s.answers) answers[k] += v;
    if (first_unexpected.empty()) first_unexpected = s.first_unexpected;
    max_seconds = std::max(max_seconds, s.max_seconds);
    min_drop_seconds = std::min(min_drop_seconds, s.min_drop_seconds);
    max_drop_seconds = std::max(max_drop_seconds, s.max_drop_seconds);
  }
};

// Shared by all threads: the session budget, and when each kind last started.
struct Shared {
  std::atomic<int> sessions_left{0};
  std::atomic<int> sessions_started{0};
  std::vector<std::unique_ptr<std::atomic<std::int64_t>>> last_start;  // per kind, ns
};

// The tool's own session: the page count it expects the next request to carry.
struct OwnSession {
  std::string id;
  int track = 0;
  bool live = false;
};

struct Ctx {
  const Options& o;
  const Target& t;
  Shared& shared;
  Clock::time_point end;
  std::mt19937_64 rng;
  std::vector<KindStats> stats = std::vector<KindStats>(kKinds.size());
  OwnSession own;

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  template <typename T>
  const T& pick_of(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))];
  }
  Clock::time_point quick_deadline() const { return Clock::now() + kQuickLimit; }
  Clock::time_point eof_deadline() const { return Clock::now() + kEofLimit; }

  std::string request(std::string_view method, std::string_view target, std::string_view agent,
                      std::string_view body = {}, std::string_view extra = {}) const {
    std::string r;
    append_request(r, method, target, t.host_header, agent, body, extra);
    return r;
  }

  Reply send(std::string bytes, Clock::time_point deadline, bool shut_write = true) {
    Plan p;
    p.data = std::move(bytes);
    p.shut_write = shut_write;
    return talk(t, std::move(p), deadline);
  }

  // Counts one answer to `kind`; true when `allowed` has it.
  bool note(std::size_t kind, const Reply& r, Outcomes allowed, std::string_view sent,
            std::string_view why = {}) {
    Outcome out = classify(r);
    KindStats& s = stats[kind];
    ++s.tried;
    std::string key(kOutcomeNames[static_cast<std::size_t>(out)]);
    if (out == Outcome::kStatus4xx || out == Outcome::kStatus5xx || out == Outcome::kOtherStatus) {
      key = std::to_string(r.status);
    }
    ++s.answers[key];
    s.max_seconds = std::max(s.max_seconds, r.seconds);
    if ((allowed & bit(out)) != 0) return true;
    std::string detail = key;
    if (out == Outcome::kOtherError) detail += " \"" + shown(*error_message(r.body), 80) + "\"";
    if (!why.empty()) detail += " (" + std::string(why) + ")";
    flag(kind, detail, sent);
    return false;
  }

  // Counts an unexpected answer, or a fault that the answer's kind alone does
  // not show (a wrong page count).
  void flag(std::size_t kind, const std::string& detail, std::string_view sent) {
    KindStats& s = stats[kind];
    ++s.unexpected;
    if (s.first_unexpected.empty()) s.first_unexpected = detail + " after " + shown(sent, 240);
  }
};

// Takes one session from the shared budget; false when it is spent.
bool take_session_budget(Ctx& c);

// The identifier in a redirect to "/EXEC/0/<id>[?query]".
std::optional<std::string> redirect_id(const Reply& r);

// Starts the tool's own session when it has none; false when the budget is
// spent or the server would not start one.
bool ensure_session(Ctx& c);

// "/EXEC/<track>/<own id>", by default with the current track.
std::string own_path(const Ctx& c, std::string_view track);
std::string own_path(const Ctx& c);

// After a request of the own session: the page must post to `want` (the
// count after a served request, the same count after a resync); the session
// must never be lost.
void follow(Ctx& c, std::size_t kind, const Reply& r, int want, std::string_view sent,
            bool must_find = true);

// Learns the current count from the resync page, and checks it.
void resync(Ctx& c, std::size_t kind, std::optional<int> want);

}  // namespace quorvia::loadtest
