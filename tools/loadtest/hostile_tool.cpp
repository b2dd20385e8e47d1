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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/loadtest/loopback_http.h"

namespace quorvia::loadtest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIE6 = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kBodyBound = kMiB;          // the listener's body limit
constexpr std::size_t kHeaderRoom = 30 * 1024;    // surely within its header memory
constexpr std::size_t kHeaderExcess = 34 * 1024;  // surely beyond it
constexpr std::size_t kMaxAnswer = 16 * kMiB;     // a longer answer is cut off
// A request cut short and half-closed: the server should give up at once.
// libmicrohttpd sometimes misses the end of input and waits for its idle
// timeout instead; bounded by that timeout, so only counted.
constexpr auto kEofLimit = 1s;
constexpr auto kQuickLimit = 10s;  // per try of a quick kind
constexpr auto kBulkLimit = 20s;   // per try that moves megabytes
constexpr auto kStallLimit = 45s;  // beyond the server's 30 s idle timeout
constexpr int kMaxThreads = 256;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  double duration = 30;
  int threads = 4;  // quick kinds
  int slow = 32;    // slow clients, each on a thread of its own
  double rate = 300;
  int max_sessions = 200;
  std::uint64_t seed = 1;
};

constexpr Usage kUsage = {
    "quorvia-hostile",
    "usage: quorvia-hostile --port P [--host 127.0.0.1] [--duration S] [--threads T]\n"
    "         [--slow N] [--rate R] [--max-sessions N] [--seed N]\n"
    "  --threads   threads for the quick kinds (4)\n"
    "  --slow      slow clients: trickled headers and bodies, stalls (32)\n"
    "  --rate      quick tries per second, all threads together (300)\n"
    "  --max-sessions  sessions the tool may start (200); each lives 10 min\n"
    "Exits 0 when every answer was one its kind allows, 4 when not, 1 when the\n"
    "server could not be reached, 2 on bad arguments.\n"};

[[noreturn]] void usage_error(const std::string& message) {
  usage_exit(kUsage, message);
}

double parse_number(std::string_view name, const std::string& text, double lo, double hi) {
  std::optional<double> value = whole_number(text);
  if (!value || !(*value >= lo) || *value > hi) {
    usage_error(std::string(name) + " needs a number from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", not \"" + text + "\"");
  }
  return *value;
}

Options parse_options(int argc, char** argv) {
  Options o;
  walk_options(kUsage, argc, argv, [&](std::string_view arg, auto& value) {
    if (arg == "--host") {
      o.host = value();
    } else if (arg == "--port") {
      o.port = static_cast<int>(parse_number(arg, value(), 1, 65535));
    } else if (arg == "--duration") {
      o.duration = parse_number(arg, value(), 1, 3600);
    } else if (arg == "--threads") {
      o.threads = static_cast<int>(parse_number(arg, value(), 1, 64));
    } else if (arg == "--slow") {
      o.slow = static_cast<int>(parse_number(arg, value(), 0, kMaxThreads));
    } else if (arg == "--rate") {
      o.rate = parse_number(arg, value(), 1, 100000);
    } else if (arg == "--max-sessions") {
      o.max_sessions = static_cast<int>(parse_number(arg, value(), 0, 100000));
    } else if (arg == "--seed") {
      o.seed = static_cast<std::uint64_t>(parse_number(arg, value(), 0, 1e15));
    } else if (arg == "--help" || arg == "-h") {
      usage_error("hostile HTTP traffic for the soak run");
    } else {
      usage_error("unknown argument \"" + std::string(arg) + "\"");
    }
  });
  if (o.port == 0) usage_error("--port is required");
  return o;
}

// --- Answers --------------------------------------------------------------

enum class Outcome : int {
  kPage,            // the calculator page
  kResync,          // the page with the resync alert
  kNotFound,        // error page: "Session not found..."
  kInvalidCommand,  // error page for an unknown first segment
  kTooLarge,        // error page for a body over the bound
  kBrowserRefused,  // error page: browser kind not supported
  kBrowserChanged,  // error page: "Security Exception..."
  kOtherError,      // error page with another message
  kRedirect,        // 302
  kOther200,        // any other 200 (the icon)
  kStatus4xx,       // from the listener
  kStatus5xx,
  kOtherStatus,
  kDropped,       // closed or reset without a byte of answer
  kPartial,       // closed in the middle of an answer's header
  kTimeout,       // no whole answer within the try's time
  kEofUnnoticed,  // half-closed mid-request, and the server waits on regardless
  kRefused,       // could not connect
  kClosedByUs,    // the try closes the connection itself
  kCount
};

using Outcomes = std::uint32_t;
constexpr Outcomes bit(Outcome o) {
  return Outcomes{1} << static_cast<int>(o);
}
template <typename... O>
constexpr Outcomes any_of(O... o) {
  return (bit(o) | ...);
}
constexpr Outcomes kAnyStatus = any_of(Outcome::kStatus4xx, Outcome::kStatus5xx);
// What garbage may get: anything that shows the server alive and in control.
constexpr Outcomes kAnyAnswer = ~any_of(Outcome::kTimeout, Outcome::kRefused, Outcome::kPartial,
                                        Outcome::kClosedByUs, Outcome::kEofUnnoticed);
// For a request that may end before the server has all it needs.
constexpr Outcomes kMayBeCut = bit(Outcome::kEofUnnoticed);

constexpr std::array<std::string_view, static_cast<int>(Outcome::kCount)> kOutcomeNames = {
    "page",
    "resync",
    "e:not-found",
    "e:invalid-command",
    "e:too-large",
    "e:browser",
    "e:browser-changed",
    "e:other",
    "redirect",
    "200-other",
    "4xx",
    "5xx",
    "status-other",
    "dropped",
    "partial",
    "timeout",
    "eof-unnoticed",
    "refused",
    "closed-by-us"};

struct Reply {
  bool connected = false;
  bool closed_by_us = false;
  bool timed_out = false;
  bool half_closed = false;
  bool head_done = false;  // a whole status line and header
  bool complete = false;   // and the whole body
  int status = 0;
  std::string head;
  std::string body;
  double seconds = 0;
};

// "%HH" as the byte; a "%" that starts no escape stays as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = s[i] == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The error page's message, or nullopt when the body is not the error page.
std::optional<std::string> error_message(std::string_view body) {
  if (!contains(body, " Error</title>")) return std::nullopt;
  constexpr std::string_view kOpen = "<p style=\"white-space:pre-wrap\">";
  std::size_t at = body.find(kOpen);
  if (at == std::string_view::npos) return std::string();
  at += kOpen.size();
  std::size_t end = body.find("</p>", at);
  return html_unescape(body.substr(at, end == std::string_view::npos ? end : end - at));
}

Outcome classify(const Reply& r) {
  if (!r.connected) return Outcome::kRefused;
  if (r.closed_by_us) return Outcome::kClosedByUs;
  // A status line and header count as an answer even when a reset cut the
  // body: the listener resets a connection whose request it did not read.
  if (r.head_done && (r.complete || r.status != 200)) {
    if (r.status == 302) return Outcome::kRedirect;
    if (r.status >= 400 && r.status < 500) return Outcome::kStatus4xx;
    if (r.status >= 500 && r.status < 600) return Outcome::kStatus5xx;
    if (r.status != 200) return Outcome::kOtherStatus;
    if (std::optional<std::string> m = error_message(r.body)) {
      if (m->starts_with(kNotFoundText)) return Outcome::kNotFound;
      if (m->starts_with("Invalid command")) return Outcome::kInvalidCommand;
      if (m->starts_with("The request is too large")) return Outcome::kTooLarge;
      if (m->starts_with("Your browser was detected as")) return Outcome::kBrowserRefused;
      if (m->starts_with("Security Exception")) return Outcome::kBrowserChanged;
      return Outcome::kOtherError;
    }
    if (contains(r.body, "name=\"IWEDIT3\"")) {
      return contains(r.body, kResyncText) ? Outcome::kResync : Outcome::kPage;
    }
    return Outcome::kOther200;
  }
  if (r.timed_out && r.half_closed && r.head.empty() && r.body.empty()) {
    return Outcome::kEofUnnoticed;
  }
  if (r.timed_out) return Outcome::kTimeout;
  if (r.head.empty() && r.body.empty()) return Outcome::kDropped;
  return Outcome::kPartial;
}

// Printable, for the report: control and 8-bit bytes as \xHH, cut to `max`.
std::string shown(std::string_view s, std::size_t max = 160) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && out.size() < max; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() >= max) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// --- One connection ---------------------------------------------------------

// How a try sends its bytes: all at once, or in pieces with a gap, with more
// bytes made on demand (a body of many megabytes is never held whole).
struct Plan {
  std::string data;
  std::function<bool(std::string&)> more;  // appends; false when nothing is left
  std::size_t piece = 0;                   // 0: as fast as the socket takes them
  std::size_t unpaced = 0;                 // leading bytes sent at once even so
  std::chrono::milliseconds gap{0};        // between pieces
  bool shut_write = false;                 // half-close after the last byte
  Clock::duration after_shut{0};           // above 0: waits at most this after it
  bool close_after_send = false;           // close once everything is sent
  bool reset_on_close = false;             // SO_LINGER 0: the close sends a reset
  bool head_request = false;               // the answer has no body
  int receive_buffer = 0;                  // SO_RCVBUF when above 0
};

void set_linger_reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A connected socket, or -1 when the connection failed or the deadline passed.
int connect_to(const Target& t, Clock::time_point deadline, int receive_buffer = 0) {
  int fd = begin_connect(t, receive_buffer);
  if (fd < 0) return -1;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (r <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
}

// Watches a reply grow and says when it is whole.
class ReplyReader {
 public:
  explicit ReplyReader(Reply& r, bool head_request) : r_(r), head_request_(head_request) {}

  void add(const char* data, std::size_t n) {
    if (in_.size() + n > kMaxAnswer) n = kMaxAnswer - std::min(kMaxAnswer, in_.size());
    in_.append(data, n);
    parse();
  }
  // The peer closed: an answer without a length ends here.
  void finish() {
    if (r_.head_done && !r_.complete && !length_) r_.complete = true;
    if (!r_.head_done) r_.head = in_;
  }

 private:
  void parse() {
    while (!r_.head_done) {
      std::size_t e = in_.find("\r\n\r\n");
      if (e == std::string::npos) return;
      std::string head = in_.substr(0, e);
      int status = 0;
      if (head.starts_with("HTTP/") && head.size() >= 12) {
        std::from_chars(head.data() + 9, head.data() + 12, status);
      }
      if (status >= 100 && status < 200) {  // "100 Continue": the real answer follows
        in_.erase(0, e + 4);
        continue;
      }
      r_.head_done = true;
      r_.head = head;
      r_.status = status;
      in_.erase(0, e + 4);
      if (std::optional<std::size_t> cl = content_length(head)) length_ = cl;
      if (head_request_) length_ = 0;
    }
    r_.body = in_;
    if (length_ && r_.body.size() >= *length_) {
      r_.body.resize(*length_);
      r_.complete = true;
    }
  }

  Reply& r_;
  bool head_request_;
  std::string in_;
  std::optional<std::size_t> length_;
};

// Runs one exchange: sends as planned while reading whatever comes back,
// until the answer is whole, the peer closes, or the deadline.
Reply talk(const Target& t, Plan plan, Clock::time_point deadline) {
  Reply r;
  auto started = Clock::now();
  int fd = connect_to(t, deadline, plan.receive_buffer);
  if (fd < 0) {
    r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return r;
  }
  r.connected = true;
  ReplyReader reader(r, plan.head_request);
  std::size_t pos = 0;
  std::size_t total_sent = 0;
  bool sending = true;
  auto next_send = Clock::now();
  char buffer[65536];
  while (true) {
    auto now = Clock::now();
    if (sending && pos >= plan.data.size()) {
      plan.data.clear();
      pos = 0;
      if (!plan.more || !plan.more(plan.data)) {
        sending = false;
        if (plan.close_after_send) {
          r.closed_by_us = true;
          break;
        }
        if (plan.shut_write) r.half_closed = shutdown(fd, SHUT_WR) == 0;
        if (r.half_closed && plan.after_shut.count() > 0) {
          deadline = std::min(deadline, Clock::now() + plan.after_shut);
        }
      }
    }
    if (now >= deadline) {
      r.timed_out = true;
      break;
    }
    bool may_send = sending && now >= next_send;
    auto until = deadline;
    if (sending && !may_send) until = std::min(until, next_send);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd, static_cast<short>(POLLIN | (may_send ? POLLOUT : 0)), 0};
    int n = poll(&p, 1, static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        reader.add(buffer, static_cast<std::size_t>(got));
        if (r.complete) break;
        continue;
      }
      if (got == 0) {
        reader.finish();
        break;
      }
      if (errno != EAGAIN && errno != EINTR) {  // a reset among them
        reader.finish();
        break;
      }
    }
    if (may_send && (p.revents & POLLOUT)) {
      std::size_t size = plan.data.size() - pos;
      bool paced = plan.piece > 0 && total_sent >= plan.unpaced;
      if (paced) {
        size = std::min(size, plan.piece);
      } else if (total_sent < plan.unpaced) {
        size = std::min(size, plan.unpaced - total_sent);
      }
      ssize_t sent = send(fd, plan.data.data() + pos, size, MSG_NOSIGNAL);
      if (sent > 0) {
        pos += static_cast<std::size_t>(sent);
        total_sent += static_cast<std::size_t>(sent);
        if (paced) next_send = Clock::now() + plan.gap;
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        // The server has given up on the request; its answer may still come.
        sending = false;
        plan.more = nullptr;
        plan.close_after_send = false;
      }
    }
  }
  if (plan.reset_on_close) set_linger_reset(fd);
  close(fd);
  r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return r;
}

// --- Tallies ----------------------------------------------------------------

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

struct Shared {
  std::atomic<int> sessions_left{0};
  std::atomic<int> sessions_started{0};
  std::vector<std::unique_ptr<std::atomic<std::int64_t>>> last_start;  // per kind, ns
};

struct OwnSession {
  std::string id;
  int track = 0;
  bool live = false;
};

struct Ctx;
using KindFn = void (*)(Ctx&, std::size_t);

struct Kind {
  std::string_view name;
  std::string_view what;
  bool slow;
  int weight;  // 0: not drawn, only counted (used by other kinds)
  std::chrono::milliseconds min_gap;
  KindFn run;
};

extern const std::vector<Kind> kKinds;

std::size_t kind_index(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].name == name) return i;
  }
  throw std::logic_error("no kind " + std::string(name));
}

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
    std::string key(kOutcomeNames[static_cast<int>(out)]);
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

// --- The tool's own sessions -------------------------------------------------

bool take_session_budget(Ctx& c) {
  if (c.shared.sessions_left.fetch_sub(1) <= 0) {
    c.shared.sessions_left.fetch_add(1);
    return false;
  }
  c.shared.sessions_started.fetch_add(1);
  return true;
}

// The identifier in a redirect to "/EXEC/0/<id>[?query]".
std::optional<std::string> redirect_id(const Reply& r) {
  std::optional<std::string_view> loc = header_value(r.head, "location");
  if (!loc) return std::nullopt;
  std::size_t at = loc->find("/EXEC/0/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view id = loc->substr(at + 8);
  id = id.substr(0, id.find('?'));
  if (id.size() != 24) return std::nullopt;
  for (char ch : id) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return std::nullopt;
  }
  return std::string(id);
}

// Starts the tool's own session when it has none; false when the budget is
// spent or the server would not start one.
bool ensure_session(Ctx& c) {
  if (c.own.live) return true;
  if (!take_session_budget(c)) return false;
  static const std::size_t kStart = kind_index("own_session");
  std::string start = c.request("GET", "/", kGecko);
  Reply r = c.send(start, c.quick_deadline());
  if (!c.note(kStart, r, bit(Outcome::kRedirect), start)) return false;
  std::optional<std::string> id = redirect_id(r);
  if (!id) {
    c.flag(kStart, "redirect without a session identifier: " + shown(r.head), start);
    return false;
  }
  std::string first = c.request("GET", "/EXEC/0/" + *id, kGecko);
  r = c.send(first, c.quick_deadline());
  if (!c.note(kStart, r, bit(Outcome::kPage), first)) return false;
  std::optional<int> track = page_track(r.body, *id);
  if (track != 1) {
    c.flag(kStart, "first page posts to track " + std::to_string(track.value_or(-1)), first);
    return false;
  }
  c.own = OwnSession{*id, 1, true};
  return true;
}

std::string own_path(const Ctx& c, std::string_view track) {
  return "/EXEC/" + std::string(track) + "/" + c.own.id;
}
std::string own_path(const Ctx& c) {
  return own_path(c, std::to_string(c.own.track));
}

// After a request of the own session: the page must post to `want` (the
// count after a served request, the same count after a resync); the session
// must never be lost.
void follow(Ctx& c, std::size_t kind, const Reply& r, int want, std::string_view sent,
            bool must_find = true) {
  Outcome out = classify(r);
  if (out == Outcome::kPage || out == Outcome::kResync) {
    std::optional<int> track = page_track(r.body, c.own.id);
    if (track != want) {
      c.flag(kind,
             std::string(out == Outcome::kPage ? "page" : "resync page") + " posts to track " +
                 std::to_string(track.value_or(-1)) + ", expected " + std::to_string(want),
             sent);
    }
    if (track) c.own.track = *track;
  } else if (out == Outcome::kNotFound && must_find) {
    c.flag(kind, "the tool's own idle session was not found", sent);
    c.own.live = false;
  }
}

// Learns the current count from the resync page, and checks it.
void resync(Ctx& c, std::size_t kind, std::optional<int> want) {
  std::string req = c.request("GET", own_path(c, "-7"), kGecko);
  Reply r = c.send(req, c.quick_deadline());
  Outcome out = classify(r);
  if (out == Outcome::kResync) {
    std::optional<int> track = page_track(r.body, c.own.id);
    if (want && track != want) {
      c.flag(kind,
             "page count " + std::to_string(track.value_or(-1)) + " after it, expected " +
                 std::to_string(*want),
             req);
    }
    if (track) c.own.track = *track;
    return;
  }
  c.flag(kind, std::string("resync answered ") + std::string(kOutcomeNames[static_cast<int>(out)]),
         req);
  if (out == Outcome::kNotFound) c.own.live = false;
}

// --- Quick kinds -------------------------------------------------------------

void run_connect_drop(Ctx& c, std::size_t k) {
  Plan p;
  p.close_after_send = true;
  p.reset_on_close = c.pick(0, 1) == 1;
  Reply r = talk(c.t, std::move(p), c.quick_deadline());
  c.note(k, r, bit(Outcome::kClosedByUs), "(nothing; connect and close)");
}

void run_idle_burst(Ctx& c, std::size_t k) {
  int n = c.pick(50, 150);
  std::vector<int> fds;
  auto deadline = c.quick_deadline();
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(c.t, deadline);
    Reply r;
    r.connected = fd >= 0;
    r.closed_by_us = true;
    c.note(k, r, bit(Outcome::kClosedByUs), "(nothing; many idle connections at once)");
    if (fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(c.pick(200, 2000)));
  for (int fd : fds) close(fd);
}

// A press on the own session, for the kinds that cut or spoil one.
std::string some_press(Ctx& c) {
  return c.request("POST", own_path(c), kGecko,
                   press_body(std::to_string(c.pick(-99, 99)), std::to_string(c.pick(1, 99)), "",
                              c.pick(1, 20)));
}

void run_half_then_close(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  Plan p;
  p.data = some_press(c);
  std::string sent = p.data;
  p.data.resize(static_cast<std::size_t>(c.pick(1, static_cast<int>(p.data.size()) - 1)));
  p.close_after_send = true;
  p.reset_on_close = c.pick(0, 1) == 1;
  Reply r = talk(c.t, std::move(p), c.quick_deadline());
  c.note(k, r, bit(Outcome::kClosedByUs), sent);
  // A request that never arrived whole must not have touched the session.
  resync(c, k, c.own.track);
}

void run_half_then_eof(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  std::string full = some_press(c);
  std::string part =
      full.substr(0, static_cast<std::size_t>(c.pick(1, static_cast<int>(full.size()) - 1)));
  Reply r = c.send(part, c.eof_deadline());
  c.note(k, r, any_of(Outcome::kDropped, Outcome::kStatus4xx, Outcome::kEofUnnoticed), part);
  resync(c, k, c.own.track);
}

void run_garbage(Ctx& c, std::size_t k) {
  std::string g;
  int n = c.pick(1, 4096);
  int alphabet = c.pick(0, 2);
  for (int i = 0; i < n; ++i) {
    switch (alphabet) {
      case 0: g += static_cast<char>(c.pick(0, 255)); break;
      case 1: g += static_cast<char>(c.pick(0x20, 0x7e)); break;
      default: g += "\r\n :/%\x00\xff GET HTTP/1.1"[c.pick(0, 21)]; break;
    }
  }
  g += "\r\n\r\n";
  Reply r = c.send(g, c.eof_deadline());
  c.note(k, r, kAnyAnswer | bit(Outcome::kEofUnnoticed), g);
}

// A valid press with a few bytes flipped, inserted or deleted.
void run_mutated(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  std::string req = some_press(c);
  int edits = c.pick(1, 8);
  for (int i = 0; i < edits && !req.empty(); ++i) {
    auto at = static_cast<std::size_t>(c.pick(0, static_cast<int>(req.size()) - 1));
    switch (c.pick(0, 2)) {
      case 0: req[at] = static_cast<char>(c.pick(0, 255)); break;
      case 1: req.insert(at, 1, static_cast<char>(c.pick(0, 255))); break;
      default: req.erase(at, 1); break;
    }
  }
  Reply r = c.send(req, c.eof_deadline());
  // A mutation can land anywhere, even leave the request valid.
  c.note(k, r, kAnyAnswer | bit(Outcome::kEofUnnoticed), req);
  resync(c, k, std::nullopt);
}

void run_foreign_protocol(Ctx& c, std::size_t k) {
  static const std::vector<std::pair<std::string, Outcomes>> kCases = {
      // HTTP/0.9: a bare request line.
      {"GET /\r\n\r\n", any_of(Outcome::kStatus4xx, Outcome::kDropped)},
      {"GET /favicon.ico\r\n", any_of(Outcome::kStatus4xx, Outcome::kDropped)},
      // HTTP/2, prior knowledge: the preface and an empty SETTINGS frame.
      {std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
           std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9),
       any_of(Outcome::kStatus4xx, Outcome::kStatus5xx, Outcome::kDropped)},
      // A TLS ClientHello's record header and a little of its body.
      {std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) + std::string(64, '\x5a'),
       any_of(Outcome::kStatus4xx, Outcome::kDropped)},
      {"SSH-2.0-OpenSSH_9.2\r\n", any_of(Outcome::kStatus4xx, Outcome::kDropped)},
  };
  const auto& [bytes, allowed] = c.pick_of(kCases);
  Reply r = c.send(bytes, c.eof_deadline());
  c.note(k, r, allowed | bit(Outcome::kEofUnnoticed), bytes);
}

void run_bad_version(Ctx& c, std::size_t k) {
  static const std::vector<std::string> kVersions = {
      "HTTP/1.2", "HTTP/2.0",  "HTTP/9.9",  "HTTP/1.1x",      "http/1.1", "HTTP/1",
      "HTTP/",    "HTTP/1.10", "HTTP/01.1", "HTTP/1.1 extra", "",         "HTTP/0.9"};
  std::string req = "GET /x " + c.pick_of(kVersions) + "\r\nHost: " + c.t.host_header + "\r\n\r\n";
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kInvalidCommand) | kAnyStatus | bit(Outcome::kDropped), req);
}

void run_methods(Ctx& c, std::size_t k) {
  static const std::vector<std::string> kMethods = {"PUT",
                                                    "DELETE",
                                                    "OPTIONS",
                                                    "TRACE",
                                                    "PATCH",
                                                    "FOO",
                                                    "get",
                                                    "post",
                                                    "GET\t",
                                                    "POST ",
                                                    std::string(4000, 'M'),
                                                    "HEAD"};
  const std::string& m = c.pick_of(kMethods);
  std::string req = m + " /x HTTP/1.1\r\nHost: " + c.t.host_header + "\r\n\r\n";
  Plan p;
  p.data = req;
  p.shut_write = true;
  p.head_request = m == "HEAD";
  Reply r = talk(c.t, std::move(p), c.quick_deadline());
  // A HEAD answer has no body to tell the error page by.
  Outcomes allowed = bit(Outcome::kInvalidCommand) | kAnyStatus | bit(Outcome::kDropped);
  if (m == "HEAD") allowed |= bit(Outcome::kOther200);
  c.note(k, r, allowed, req);
}

void run_odd_request_lines(Ctx& c, std::size_t k) {
  const std::string& h = c.t.host_header;
  std::vector<std::pair<std::string, Outcomes>> cases = {
      {"GET http://" + h + "/x HTTP/1.1\r\nHost: " + h + "\r\n\r\n",
       bit(Outcome::kInvalidCommand) | kAnyStatus},
      {"CONNECT " + h + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n",
       bit(Outcome::kInvalidCommand) | kAnyStatus | bit(Outcome::kDropped)},
      {"OPTIONS * HTTP/1.1\r\nHost: " + h + "\r\n\r\n", bit(Outcome::kInvalidCommand) | kAnyStatus},
      // No Host in 1.1; 1.0 without one starts a session (refused: no agent).
      {"GET /x HTTP/1.1\r\n\r\n", bit(Outcome::kInvalidCommand) | kAnyStatus},
      {"GET / HTTP/1.0\r\n\r\n", bit(Outcome::kBrowserRefused)},
      // Bare line feeds, carriage returns alone, blanks around the target.
      {"GET /x HTTP/1.1\nHost: " + h + "\n\n", bit(Outcome::kInvalidCommand) | kAnyStatus},
      {"GET /x HTTP/1.1\rHost: " + h + "\r\r", kAnyStatus | bit(Outcome::kDropped) | kMayBeCut},
      {"GET  /x  HTTP/1.1\r\nHost: " + h + "\r\n\r\n", bit(Outcome::kInvalidCommand) | kAnyStatus},
      {"\r\n\r\nGET /x HTTP/1.1\r\nHost: " + h + "\r\n\r\n",
       bit(Outcome::kInvalidCommand) | kAnyStatus},
      {"GET /x y HTTP/1.1\r\nHost: " + h + "\r\n\r\n", bit(Outcome::kInvalidCommand) | kAnyStatus},
      // Two requests in one write: each answer closes its connection.
      {"GET /x HTTP/1.1\r\nHost: " + h + "\r\n\r\nGET /y HTTP/1.1\r\nHost: " + h + "\r\n\r\n",
       bit(Outcome::kInvalidCommand)},
  };
  const auto& [req, allowed] = c.pick_of(cases);
  Reply r = c.send(req, (allowed & kMayBeCut) != 0 ? c.eof_deadline() : c.quick_deadline());
  c.note(k, r, allowed, req);
}

void run_bad_headers(Ctx& c, std::size_t k) {
  static const std::vector<std::string> kHeaders = {
      std::string("X-Nul: a\0b\r\n", 12),
      "NoColon\r\n",
      "X-Fold: a\r\n  folded\r\n",
      ": empty-name\r\n",
      "X Space: v\r\n",
      "X-High: \xff\xfe\x80\r\n",
      "X-Ctl: \x01\x02\x1b\r\n",
      "Host: second.example\r\n",
      "Host:\r\n",
      "Content-Type: multipart/form-data; boundary=x\r\n",
      "Connection: keep-alive, Upgrade\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n",
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
      "x3JJHMbDL1EzLkh9GBhXDw==\r\n",
      "Cookie: " + std::string(2000, 'c') + "\r\n",
  };
  const std::string& extra = c.pick_of(kHeaders);
  std::string req = "GET /x HTTP/1.1\r\nHost: " + c.t.host_header + "\r\n" + extra + "\r\n";
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kInvalidCommand) | kAnyStatus | bit(Outcome::kDropped), req);
}

// Header memory: well inside the bound the request is served; well beyond it
// the listener refuses it.
Outcomes header_size_outcomes(std::size_t size) {
  if (size <= kHeaderRoom) return bit(Outcome::kInvalidCommand);
  if (size >= kHeaderExcess) return kAnyStatus | bit(Outcome::kDropped);
  return bit(Outcome::kInvalidCommand) | kAnyStatus | bit(Outcome::kDropped);
}

void run_many_headers(Ctx& c, std::size_t k) {
  static const std::vector<int> kCounts = {50, 100, 1000, 2000, 3000, 10000, 50000};
  int n = c.pick_of(kCounts);
  std::string req = "GET /x HTTP/1.1\r\nHost: " + c.t.host_header + "\r\n";
  for (int i = 0; i < n; ++i) req += "X-" + std::to_string(i) + ": v\r\n";
  req += "\r\n";
  Reply r = c.send(req, c.quick_deadline());
  // Each header also costs the listener's header memory a record of its own.
  Outcomes allowed = n <= 100    ? bit(Outcome::kInvalidCommand)
                     : n >= 3000 ? kAnyStatus | bit(Outcome::kDropped)
                                 : bit(Outcome::kInvalidCommand) | kAnyStatus;
  c.note(k, r, allowed, req,
         std::to_string(n) + " headers, " + std::to_string(req.size()) + " bytes");
}

void run_big_header(Ctx& c, std::size_t k) {
  static const std::vector<std::size_t> kSizes = {8 << 10,  20 << 10,  28 << 10,
                                                  40 << 10, 100 << 10, kMiB};
  std::size_t n = c.pick_of(kSizes);
  std::string req = "GET /x HTTP/1.1\r\nHost: " + c.t.host_header +
                    "\r\nX-Big: " + std::string(n, 'b') + "\r\n\r\n";
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, header_size_outcomes(req.size()), req,
         "a header of " + std::to_string(n) + " bytes");
}

void run_long_agent(Ctx& c, std::size_t k) {
  // All of these are refused at session start: none names a supported kind
  // (the agent is read in upper case, so "msie 6.0" would be IE 6).
  static const std::vector<std::string> kAgents = {
      "MSIE " + std::string(20000, '9'),
      "MSIE 4" + std::string(20000, '0') + ".0",
      "MSIE 3.02",
      "Mozilla/4.0 (compatible; MSIE 3.99; Windows 95)",
      "MSIE -5.0",
      "Gecko Opera",
      "gEcKo/1 oPeRa/2",
      "MSIE 6.0 Opera",
      "MSIE6.0",
      std::string(20000, 'x'),
      "\xff\xfe\x01",
  };
  const std::string& agent = c.pick_of(kAgents);
  std::string req = c.request("GET", "/", agent);
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kBrowserRefused), req);
}

void run_long_path(Ctx& c, std::size_t k) {
  static const std::vector<std::size_t> kSizes = {1000, 8000, 20000, 28000, 40000, 100000};
  std::size_t n = c.pick_of(kSizes);
  bool exec = c.pick(0, 1) == 1;
  std::string path = exec ? "/EXEC/1/" + std::string(n, 'A') : "/" + std::string(n, 'a');
  std::string req = c.request("GET", path, kGecko);
  Outcomes allowed = header_size_outcomes(req.size());
  if (exec && (allowed & bit(Outcome::kInvalidCommand)) != 0) {
    allowed = (allowed & ~bit(Outcome::kInvalidCommand)) | bit(Outcome::kNotFound);
  }
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, allowed, req, "a path of " + std::to_string(path.size()) + " bytes");
}

// Paths around the session's own, each with the answers it may get and
// whether it may run a request of the session (which moves the count).
void run_bad_paths(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  const std::string& id = c.own.id;
  const std::string t = std::to_string(c.own.track);
  constexpr Outcomes kErr = any_of(Outcome::kNotFound, Outcome::kInvalidCommand);
  constexpr Outcomes kServed = any_of(Outcome::kPage, Outcome::kResync);
  struct Case {
    std::string path;
    Outcomes allowed;
  };
  // An empty first segment is the start command: "//EXEC/..." starts a
  // session, refused here for want of a browser.
  std::vector<Case> cases = {
      {"/EXEC/", bit(Outcome::kNotFound)},
      {"/EXEC", bit(Outcome::kNotFound)},
      {"/EXEC/x/", bit(Outcome::kNotFound)},
      {"/EXEC/" + t + "/", bit(Outcome::kNotFound)},
      {"/EXEC/" + t + "//" + id, bit(Outcome::kNotFound)},
      {"/EXEC/x/" + id, bit(Outcome::kResync)},
      {"/EXEC//" + id, bit(Outcome::kResync)},
      {"/EXEC/-1/" + id, bit(Outcome::kResync)},
      {"/EXEC/99999999999/" + id, bit(Outcome::kResync)},
      {"/EXEC/" + t + "/" + id + "/extra", bit(Outcome::kPage)},
      {"/EXEC/" + t + "/" + id + "?a=%zz&b", bit(Outcome::kPage)},
      {"/exec/" + t + "/" + id, bit(Outcome::kPage)},
      {"/EXEC/" + t + "/" + id + "%00", kServed | kErr},
      {"/%45XEC/" + t + "/" + id, kServed | kErr},
      {"/EXEC%2F" + t + "%2F" + id, kServed | kErr},
      {"/EXEC/../EXEC/" + t + "/" + id, kServed | kErr},
      {"/./EXEC/" + t + "/" + id, kErr},
      {"//EXEC/" + t + "/" + std::string(24, 'D'), bit(Outcome::kBrowserRefused)},
      {"/..", bit(Outcome::kInvalidCommand)},
      {"/../../../../etc/passwd", bit(Outcome::kInvalidCommand)},
      {"/favicon.ico/../../etc/passwd", bit(Outcome::kInvalidCommand)},
      {"/FAVICON.ICO", bit(Outcome::kInvalidCommand)},
      {"/favicon.ico", bit(Outcome::kOther200)},
      {"/%", kErr | kAnyStatus},
      {"/%zz", kErr | kAnyStatus},
      {"/%ff%fe%00", kErr | bit(Outcome::kBrowserRefused) | kAnyStatus},
      {"/%00EXEC", kErr | bit(Outcome::kBrowserRefused) | kAnyStatus},
      {"/\x7f\x01", kErr | kAnyStatus},
      {"/\xff\xfe", kErr | kAnyStatus},
      {"/EXEC/" + t + "/" + id + "#frag", kServed | kErr},
      {"x", kErr | kAnyStatus},
      {"*", kErr | kAnyStatus},
      {"", kAnyStatus | bit(Outcome::kDropped)},
  };
  const Case& cs = c.pick_of(cases);
  // Without an agent a start is refused, so no stray session is made.
  std::string_view agent = cs.path.find(id) != std::string::npos ? kGecko : "";
  std::string req = c.request("GET", cs.path, agent);
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, cs.allowed, req);
  follow(c, k, r, classify(r) == Outcome::kPage ? c.own.track + 1 : c.own.track, req, false);
}

// Identifiers of every length 0..64 in random case, and near misses of the
// tool's own: none may find a session.
void run_identifiers(Ctx& c, std::size_t k) {
  static thread_local int length = 0;
  std::string id;
  int form = c.pick(0, 5);
  if (form >= 2 || !ensure_session(c)) {
    for (int i = 0; i < length; ++i) {
      id += "0123456789abcdefABCDEF"[c.pick(0, 21)];
    }
    length = (length + 1) % 65;
  } else {
    id = c.own.id;
    auto at = static_cast<std::size_t>(c.pick(0, 23));
    if (form == 0) {
      id.erase(at, 1);  // one digit short
    } else {
      id[at] = id[at] == '0' ? '1' : '0';  // one digit different
      if (c.pick(0, 1) == 1) id += "0";    // or one too many
    }
  }
  std::string req = c.request(c.pick(0, 1) ? "GET" : "POST", "/EXEC/1/" + id, kGecko,
                              "IWEDIT1=1&IW_Action=IWBUTTON1");
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kNotFound), req);
}

void run_own_id_case(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  std::string id = c.own.id;
  for (char& ch : id) {
    if (ch >= 'A' && ch <= 'F' && c.pick(0, 1) == 1) ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string req = c.request("GET", "/EXEC/" + std::to_string(c.own.track) + "/" + id, kGecko);
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kPage), req);
  follow(c, k, r, c.own.track + 1, req);
}

std::string hex_text(int v) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(v));
  return text;
}

// Tracks that read as the current count serve the request; any other track
// gets the resync page and leaves the count alone.
void run_wrong_track(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  int t = c.own.track;
  struct Case {
    std::string track;
    bool serves;
  };
  std::vector<Case> cases = {
      {std::to_string(t - 1), false},
      {std::to_string(t + 1), false},
      {std::to_string(t + 1000), false},
      {"-1", false},
      {"0", false},
      {"99999999999", false},
      {"2147483648", false},
      {"-2147483649", false},
      {"x", false},
      {"", false},
      {"1e3", false},
      {std::to_string(t) + ".0", false},
      {std::to_string(t) + "%20", false},
      {std::to_string(t) + "x", false},
      {"%20" + std::to_string(t), true},
      {"+" + std::to_string(t), true},
      {"0000" + std::to_string(t), true},
      {"$" + hex_text(t), true},
      {"0x" + hex_text(t), true},
      {"X" + hex_text(t), true},
      {std::to_string(t), true},
  };
  const Case& cs = c.pick_of(cases);
  bool post = c.pick(0, 1) == 1;
  std::string req = c.request(post ? "POST" : "GET", own_path(c, cs.track), kGecko,
                              post ? press_body("2", "3", "", 1) : "");
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(cs.serves ? Outcome::kPage : Outcome::kResync), req);
  follow(c, k, r, cs.serves ? t + 1 : t, req);
}

// Another browser on the session's URL is refused and the session is left
// exactly as it was: the next request with the right browser is served.
void run_wrong_browser(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  static const std::vector<std::string> kAgents = {
      std::string(kIE6),
      "Opera/9.80 (Windows NT 6.1) Presto/2.12 Version/12.16",
      "",
      "curl/8.0",
      "Mozilla/5.0 Gecko Opera",
      "Mozilla/2.0 (compatible; MSIE 3.02)"};
  const std::string& agent = c.pick_of(kAgents);
  int t = c.own.track;
  std::string req = c.request("POST", own_path(c), agent, press_body("1", "2", "", 1));
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kBrowserChanged), req);
  std::string again = c.request("GET", own_path(c), kGecko);
  r = c.send(again, c.quick_deadline());
  c.note(k, r, bit(Outcome::kPage), again, "the right browser after a wrong one");
  follow(c, k, r, t + 1, again);
}

// Presses sent at once on one session: exactly one is served, the others
// find the session busy or their page stale.
void run_concurrent(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  int n = c.pick(2, 4);
  int t = c.own.track;
  std::string req = c.request("POST", own_path(c), kGecko, press_body("6", "7", "", 3));
  std::vector<Reply> replies(static_cast<std::size_t>(n));
  {
    std::vector<std::jthread> threads;
    for (auto& r : replies) {
      threads.emplace_back([&c, &r, &req, deadline = c.quick_deadline()] {
        Plan p;
        p.data = req;
        r = talk(c.t, std::move(p), deadline);
      });
    }
  }
  int served = 0;
  for (const Reply& r : replies) {
    if (c.note(k, r, any_of(Outcome::kPage, Outcome::kResync, Outcome::kNotFound), req) &&
        classify(r) == Outcome::kPage) {
      ++served;
    }
  }
  if (served != 1) c.flag(k, std::to_string(served) + " of " + std::to_string(n) + " served", req);
  resync(c, k, t + 1);
}

// Form bodies with broken percent-encoding: each is served, and a "%" that
// starts no escape is kept as typed.
void run_bad_percent(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  struct Case {
    std::string body;
    std::optional<std::string> field1;  // what IWEDIT1 must show after "+" faults
  };
  static const std::vector<Case> kCases = {
      {press_body("%zz", "1", "", 1), "%zz"},
      {press_body("%", "1", "", 1), "%"},
      {press_body("%4", "1", "", 1), "%4"},
      {press_body("100%", "1", "", 1), "100%"},
      {press_body("%%41", "1", "", 1), "%A"},
      {press_body("%41%", "1", "", 1), "A%"},
      {press_body("%4g", "1", "", 1), "%4g"},
      {press_body("+%2B+x", "1", "", 1), " + x"},
      {press_body("%3c%3E%26%22x", "1", "", 1), "<>&\"x"},
      {press_body("%00x", "1", "", 1), std::nullopt},
      {press_body("%C3%28", "%FF%FE", "%E9", 1), std::nullopt},
      {"%49WEDIT1=x&IW_Action=IWBUTTON1", std::nullopt},
      {"IWEDIT1=x&IW_Action=IWBUTTON%31", std::nullopt},
      {"&&&&===&&", std::nullopt},
      {"=", std::nullopt},
      {"IWEDIT1", std::nullopt},
      {"IW_Action", std::nullopt},
      {"%", std::nullopt},
      {"%%%%%%%%%%%%", std::nullopt},
  };
  std::string body;
  std::optional<std::string> field1;
  if (c.pick(0, 3) == 0) {
    // Random bytes rich in "%", "&", "=" and "+".
    int n = c.pick(1, 2000);
    for (int i = 0; i < n; ++i) body += "%%&=+0aF\xff\x00zIW"[c.pick(0, 13)];
  } else {
    const Case& cs = c.pick_of(kCases);
    body = cs.body;
    field1 = cs.field1;
  }
  std::string req = c.request("POST", own_path(c), kGecko, body);
  Reply r = c.send(req, c.quick_deadline());
  if (c.note(k, r, bit(Outcome::kPage), req) && field1) {
    std::optional<std::string> got = field_value(r.body, "IWEDIT1");
    if (got != field1) {
      c.flag(k,
             "IWEDIT1 shows \"" + shown(got.value_or("<none>")) + "\", expected \"" +
                 shown(*field1) + "\"",
             req);
    }
  }
  follow(c, k, r, c.own.track + 1, req);
}

void run_bad_action(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  static const std::vector<std::string> kActions = {
      "IW_Action=IWBUTTON0",
      "IW_Action=IWBUTTON21",
      "IW_Action=IWBUTTON-1",
      "IW_Action=IWBUTTON99999999999",
      "IW_Action=iwbutton1",
      "IW_Action=IWEDIT1",
      "IW_Action=",
      "",
      "IW_Action=IWBUTTON1&IW_Action=IWBUTTON2",
      "IW_Action=IWBUTTON20&IW_ActionParam=" + std::string(5000, 'p'),
      "IW_Action=IWBUTTON1%00",
      "IW_Action=%20IWBUTTON1",
      "IW_Action=" + std::string(5000, 'A')};
  std::string body = "IWEDIT1=4&IWEDIT2=5&IWEDIT1=6&IWEDIT3=&" + c.pick_of(kActions);
  std::string req = c.request("POST", own_path(c), kGecko, body);
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kPage), req);
  follow(c, k, r, c.own.track + 1, req);
}

// Operand texts far longer than any number: slow conversions would show.
void run_huge_fields(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  auto n = static_cast<std::size_t>(c.pick(10000, 300000));
  std::vector<std::string> texts = {
      std::string(n, '7'),
      "0." + std::string(n, '0') + "1",
      "1" + std::string(n, '0') + "E-" + std::to_string(n),
      "1E" + std::string(std::min<std::size_t>(n, 5000), '9'),
      std::string(n, '-'),
      std::string(n, ' ') + "5",
      "$" + std::string(n, 'F'),
      std::string(n, '0') + "12",
  };
  const std::string& f1 = c.pick_of(texts);
  const std::string& f2 = c.pick_of(texts);
  std::string req = c.request("POST", own_path(c), kGecko, press_body(f1, f2, "", c.pick(1, 20)));
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kPage), req);
  follow(c, k, r, c.own.track + 1, req);
}

// The largest body the listener takes, and one byte more.
void run_body_at_bound(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  bool over = c.pick(0, 1) == 1;
  std::string tail = "&IWEDIT2=1&IWEDIT3=&IW_Action=IWBUTTON1&IW_ActionParam=";
  std::string body = "IWEDIT1=" + std::string(kBodyBound - 8 - tail.size() + (over ? 1 : 0), '7');
  body += tail;
  std::string req = c.request("POST", own_path(c), kGecko, body);
  Plan p;
  p.data = req;
  p.shut_write = true;
  Reply r = talk(c.t, std::move(p), Clock::now() + kBulkLimit);
  c.note(k, r, bit(over ? Outcome::kTooLarge : Outcome::kPage), req,
         "a body of " + std::to_string(body.size()) + " bytes");
  follow(c, k, r, over ? c.own.track : c.own.track + 1, req);
}

// Announced lengths over the bound: refused, the session left alone. The
// body itself may or may not follow; the listener may wait to read it
// before answering, so one that never comes ends with the half-close.
void run_body_over_length(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  static const std::vector<std::string> kLengths = {
      std::to_string(kBodyBound + 1), std::to_string(4 * kMiB), "1000000000000",
      "9223372036854775807",          "18446744073709551615",   "18446744073709551616"};
  const std::string& length = c.pick_of(kLengths);
  std::string head = "POST " + own_path(c) + " HTTP/1.1\r\nHost: " + c.t.host_header +
                     "\r\nUser-Agent: " + std::string(kGecko) + "\r\nContent-Length: " + length +
                     "\r\n\r\n";
  Plan p;
  p.data = head;
  std::size_t left = c.pick(0, 1) == 1 ? 2 * kMiB : 0;  // then stream some of it
  p.more = [left](std::string& out) mutable {
    if (left == 0) return false;
    std::size_t n = std::min<std::size_t>(left, 65536);
    out.assign(n, 'a');
    left -= n;
    return true;
  };
  p.shut_write = true;
  p.after_shut = kEofLimit;
  Reply r = talk(c.t, std::move(p), Clock::now() + kBulkLimit);
  c.note(k, r, any_of(Outcome::kTooLarge, Outcome::kStatus4xx, Outcome::kDropped) | kMayBeCut, head,
         left == 0 ? "no body sent" : "2 MiB of body sent");
  resync(c, k, c.own.track);
}

// A chunked body over the bound, finished or endless: refused or cut off,
// the session left alone either way.
void run_body_over_chunked(Ctx& c, std::size_t k, std::size_t total, Outcomes allowed) {
  if (!ensure_session(c)) return;
  std::string head = "POST " + own_path(c) + " HTTP/1.1\r\nHost: " + c.t.host_header +
                     "\r\nUser-Agent: " + std::string(kGecko) +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n";
  Plan p;
  p.data = head;
  p.more = [left = total, ended = false](std::string& out) mutable {
    if (ended) return false;
    if (left == 0) {
      out = "0\r\n\r\n";
      ended = true;
      return true;
    }
    std::size_t n = std::min<std::size_t>(left, 65536);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out = size;
    out.append(n, 'a');
    out += "\r\n";
    left -= n;
    return true;
  };
  Reply r = talk(c.t, std::move(p), Clock::now() + kBulkLimit);
  c.note(k, r, allowed, head, std::to_string(total) + " bytes in chunks");
  resync(c, k, c.own.track);
}

void run_chunked_over(Ctx& c, std::size_t k) {
  run_body_over_chunked(c, k, kBodyBound + kMiB / 2, any_of(Outcome::kTooLarge, Outcome::kDropped));
}

// The listener reads a refused chunked body to 16 MiB, then drops it.
void run_chunked_endless(Ctx& c, std::size_t k) {
  run_body_over_chunked(c, k, 20 * kMiB, bit(Outcome::kDropped));
}

void run_bad_length(Ctx& c, std::size_t k) {
  static const std::vector<std::string> kHeaders = {
      "Content-Length: abc\r\n",
      "Content-Length: -1\r\n",
      "Content-Length:  5\r\n",
      "Content-Length: 5, 5\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Content-Length: 0x10\r\n",
      "Content-Length: 100\r\n",  // more than is sent
      "Content-Length: 2\r\n",    // less than is sent: the rest smuggles a request
  };
  const std::string& h = c.pick_of(kHeaders);
  std::string req = "POST /x HTTP/1.1\r\nHost: " + c.t.host_header + "\r\n" + h +
                    "\r\n5\r\nhello\r\n0\r\n\r\nGET /EXEC/1/" + std::string(24, 'A') +
                    " HTTP/1.1\r\nHost: " + c.t.host_header + "\r\n\r\n";
  Reply r = c.send(req, c.eof_deadline());
  c.note(k, r,
         any_of(Outcome::kInvalidCommand, Outcome::kTooLarge, Outcome::kStatus4xx,
                Outcome::kStatus5xx, Outcome::kDropped) |
             kMayBeCut,
         req);
}

void run_bad_chunks(Ctx& c, std::size_t k) {
  static const std::vector<std::string> kBodies = {
      "zz\r\nhello\r\n0\r\n\r\n",
      "ffffffffffffffffffff\r\nhello\r\n0\r\n\r\n",
      "-5\r\nhello\r\n0\r\n\r\n",
      "5;ext=1;x\r\nhello\r\n0\r\n\r\n",
      "5\r\nhelloXX0\r\n\r\n",
      "5\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n",
      "5\nhello\n0\n\n",
      "0\r\n",
      "",
      "100000\r\nshort\r\n",
  };
  std::string req = "POST /x HTTP/1.1\r\nHost: " + c.t.host_header +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n" + c.pick_of(kBodies);
  Reply r = c.send(req, c.eof_deadline());
  c.note(k, r, any_of(Outcome::kInvalidCommand, Outcome::kStatus4xx, Outcome::kDropped) | kMayBeCut,
         req);
}

void run_expect_continue(Ctx& c, std::size_t k) {
  bool big = c.pick(0, 1) == 1;
  std::string head = "POST /x HTTP/1.1\r\nHost: " + c.t.host_header +
                     "\r\nExpect: 100-continue\r\nContent-Length: " +
                     (big ? std::to_string(3 * kMiB) : std::string("9")) + "\r\n\r\n";
  Plan p;
  p.data = head;
  bool body_sent = big;
  p.more = [&body_sent](std::string& out) {
    if (body_sent) return false;
    body_sent = true;
    out = "IWEDIT1=1";
    return true;
  };
  Reply r = talk(c.t, std::move(p), c.quick_deadline());
  c.note(k, r, bit(big ? Outcome::kTooLarge : Outcome::kInvalidCommand), head);
}

// Starts sessions with odd Host headers and queries (within the budget), and
// unsupported browsers (never a session).
void run_start_session(Ctx& c, std::size_t k) {
  static const std::vector<std::string> kHosts = {
      "",          "[::1]",  "[::1]:8080",           "a:99999", "a:0",  "a:",           ":80",
      "host name", "h%41st", std::string(4000, 'h'), "[zz]",    "a:80", "x.example:81", "\xff"};
  static const std::vector<std::string> kQueries = {"",
                                                    "?a=1",
                                                    "?",
                                                    "?%zz&&==",
                                                    "?a=1#frag",
                                                    "?<script>",
                                                    "?" + std::string(4000, 'q'),
                                                    "?" + std::string(8000, 'q'),
                                                    "?" + std::string(12000, 'q'),
                                                    "?" + std::string(16000, 'q'),
                                                    "?" + std::string(20000, 'q')};
  if (c.pick(0, 3) == 0 || !take_session_budget(c)) {
    std::string req = c.request("GET", "/?x=1", c.pick(0, 1) ? "Opera/9.80" : "");
    Reply r = c.send(req, c.quick_deadline());
    c.note(k, r, bit(Outcome::kBrowserRefused), req);
    return;
  }
  const std::string& host = c.pick_of(kHosts);
  const std::string& query = c.pick_of(kQueries);
  std::string req = "GET /" + query + " HTTP/1.1\r\n" +
                    (host.empty() ? "" : "Host: " + host + "\r\n") +
                    "User-Agent: " + std::string(kGecko) + "\r\n\r\n";
  Reply r = c.send(req, c.quick_deadline());
  // The redirect carries the query, so a long one makes a long answer: it
  // may be refused, but it must be answered.
  Outcomes allowed = bit(Outcome::kRedirect);
  if (query.size() > 4096) allowed |= any_of(Outcome::kTooLarge, Outcome::kOtherError) | kAnyStatus;
  if (!c.note(k, r, allowed, req, "a query of " + std::to_string(query.size()) + " bytes") ||
      classify(r) != Outcome::kRedirect) {
    return;
  }
  std::optional<std::string_view> loc = header_value(r.head, "location");
  std::optional<std::string> id = redirect_id(r);
  // The query may travel percent-encoded where a URL cannot hold its bytes;
  // whether a bare "?" or a fragment travels on is left open.
  std::string q = query.substr(0, query.find('#'));
  auto carried = [&](std::string_view tail) {
    std::string_view l = *loc;
    std::size_t at = l.find("/EXEC/0/" + *id);
    return at != std::string_view::npos &&
           percent_decoded(l.substr(at + 32)) == percent_decoded(tail);
  };
  if (!id || !(carried(q) || carried(query) || (q == "?" && carried("")))) {
    c.flag(k, "redirect to \"" + shown(loc.value_or("<none>")) + "\"", req);
  }
}

// --- Slow kinds ----------------------------------------------------------------

// Trickles `bytes` so that they take about `seconds`, one piece at a time.
Plan trickle(std::string bytes, double seconds, std::size_t piece = 1) {
  Plan p;
  std::size_t pieces = std::max<std::size_t>(1, bytes.size() / piece);
  p.gap = std::chrono::milliseconds(
      static_cast<long long>(seconds * 1000 / static_cast<double>(pieces)));
  p.piece = piece;
  p.data = std::move(bytes);
  return p;
}

double seconds_left(const Ctx& c) {
  return std::chrono::duration<double>(c.end - Clock::now()).count();
}

void run_slowloris(Ctx& c, std::size_t k) {
  double secs = std::min(seconds_left(c), 2.0 + c.pick(0, 10));
  if (secs < 1) return;
  std::string req = c.request("GET", "/x", kGecko, {}, "Accept: text/html\r\nX-Slow: 1\r\n");
  Reply r = talk(c.t, trickle(req, secs), Clock::now() + in_seconds(secs) + kQuickLimit);
  c.note(k, r, bit(Outcome::kInvalidCommand), req);
}

void run_slow_post(Ctx& c, std::size_t k) {
  double secs = std::min(seconds_left(c), 2.0 + c.pick(0, 10));
  if (secs < 1) return;
  std::string body = press_body("12345", "678", "", 1) + std::string(200, 'p');
  std::string req = c.request("POST", "/EXEC/1/" + std::string(24, 'B'), kGecko, body);
  // The header at once, then the body a byte at a time.
  Plan p = trickle(body, secs);
  p.unpaced = req.size() - body.size();
  p.data = req;
  Reply r = talk(c.t, std::move(p), Clock::now() + in_seconds(secs) + kQuickLimit);
  c.note(k, r, bit(Outcome::kNotFound), req);
}

void run_stall(Ctx& c, std::size_t k, bool in_body) {
  if (seconds_left(c) < std::chrono::duration<double>(kStallLimit).count()) return;
  std::string req =
      c.request("POST", "/EXEC/1/" + std::string(24, 'C'), kGecko, press_body("1", "2", "", 1));
  std::size_t header_end = req.find("\r\n\r\n") + 4;
  std::string part = in_body ? req.substr(0, header_end + 10) : req.substr(0, header_end / 2);
  Plan p;
  p.data = part;
  Reply r = talk(c.t, std::move(p), Clock::now() + kStallLimit);
  if (c.note(k, r, any_of(Outcome::kDropped, Outcome::kStatus4xx, Outcome::kStatus5xx), part,
             "a stalled request must be dropped by the server's idle timeout")) {
    KindStats& s = c.stats[k];
    s.min_drop_seconds = std::min(s.min_drop_seconds, r.seconds);
    s.max_drop_seconds = std::max(s.max_drop_seconds, r.seconds);
  }
}

void run_stall_header(Ctx& c, std::size_t k) {
  run_stall(c, k, false);
}
void run_stall_body(Ctx& c, std::size_t k) {
  run_stall(c, k, true);
}

// A header trickled for longer than the idle timeout, a byte at a time
// within it: whether the server holds it to the end is reported, not judged.
void run_trickle_long(Ctx& c, std::size_t k) {
  double secs = 40;
  if (seconds_left(c) < secs + 5) return;
  std::string req = c.request("GET", "/x", "", {}, "X-Slow-Long: 1\r\n");
  Reply r = talk(c.t, trickle(req, secs), Clock::now() + in_seconds(secs) + kQuickLimit);
  if (c.note(k, r, any_of(Outcome::kInvalidCommand, Outcome::kDropped, Outcome::kStatus4xx), req) &&
      classify(r) != Outcome::kInvalidCommand) {
    KindStats& s = c.stats[k];
    s.min_drop_seconds = std::min(s.min_drop_seconds, r.seconds);
    s.max_drop_seconds = std::max(s.max_drop_seconds, r.seconds);
  }
}

// A client that reads a large answer slowly through a small window, and
// may give up before its end: the press is served either way.
void run_slow_reader(Ctx& c, std::size_t k) {
  double secs = std::min(seconds_left(c), 2.0 + c.pick(0, 8));
  if (secs < 1 || !ensure_session(c)) return;
  std::string req =
      c.request("POST", own_path(c), kGecko, press_body(std::string(100000, '7'), "1", "", 1));
  int t = c.own.track;
  auto started = Clock::now();
  auto deadline = started + in_seconds(secs);
  int fd = connect_to(c.t, deadline, 2048);
  Reply r;
  r.connected = fd >= 0;
  if (fd >= 0) {
    ReplyReader reader(r, false);
    std::size_t sent = 0;
    while (sent < req.size() && Clock::now() < deadline) {
      ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      } else {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
      }
    }
    std::vector<char> buf(static_cast<std::size_t>(c.pick(64, 4096)));
    while (!r.complete && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        reader.add(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        reader.finish();
        break;
      }
    }
    r.closed_by_us = !r.complete && Clock::now() >= deadline;
    close(fd);
    r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  }
  c.note(k, r, any_of(Outcome::kPage, Outcome::kClosedByUs), req);
  // Served whether or not the answer was read to its end.
  resync(c, k, t + 1);
}

// --- The table -----------------------------------------------------------------

void run_counted_only(Ctx&, std::size_t) {}

const std::vector<Kind> kKinds = {
    {"own_session", "the tool's own session starts (counted, not drawn)", false, 0, 0ms,
     run_counted_only},
    {"connect_drop", "connect, then close at once (half of them with a reset)", false, 10, 0ms,
     run_connect_drop},
    {"idle_burst", "50..150 idle connections at once, held up to 2 s", false, 1, 5000ms,
     run_idle_burst},
    {"half_then_close", "a press cut short, then close (session must be untouched)", false, 10, 0ms,
     run_half_then_close},
    {"half_then_eof", "a press cut short, then half-close", false, 10, 0ms, run_half_then_eof},
    {"garbage", "1..4096 random bytes and a blank line", false, 10, 0ms, run_garbage},
    {"mutated", "a press with 1..8 bytes flipped, inserted or deleted", false, 10, 0ms,
     run_mutated},
    {"foreign_protocol", "HTTP/0.9, the HTTP/2 preface, TLS and SSH greetings", false, 10, 0ms,
     run_foreign_protocol},
    {"bad_version", "odd HTTP versions", false, 5, 0ms, run_bad_version},
    {"methods", "other methods, lower case, a 4000-byte method", false, 5, 0ms, run_methods},
    {"odd_request_lines", "absolute form, CONNECT, no Host, bare LF, pipelining", false, 5, 0ms,
     run_odd_request_lines},
    {"bad_headers", "NUL, no colon, folding, 8-bit, second Host, upgrades", false, 5, 0ms,
     run_bad_headers},
    {"many_headers", "100..50000 headers", false, 3, 0ms, run_many_headers},
    {"big_header", "one header of 8 KiB..1 MiB", false, 3, 0ms, run_big_header},
    {"long_agent", "unsupported and 20 KB User-Agents at session start", false, 5, 0ms,
     run_long_agent},
    {"long_path", "paths of 1000..100000 bytes", false, 3, 0ms, run_long_path},
    {"bad_paths", "/EXEC/, /EXEC/x/, /EXEC/-1/ID, %-encoded, .., NUL, 8-bit", false, 10, 0ms,
     run_bad_paths},
    {"identifiers", "identifiers of length 0..64 in random case, near misses", false, 10, 0ms,
     run_identifiers},
    {"own_id_case", "the own identifier in random case (must be served)", false, 5, 0ms,
     run_own_id_case},
    {"wrong_track", "stale, future, huge, signed, hex and unreadable tracks", false, 10, 0ms,
     run_wrong_track},
    {"wrong_browser", "the own session under another User-Agent, then the right one", false, 5, 0ms,
     run_wrong_browser},
    {"concurrent", "2..4 presses on one session at once (exactly one served)", false, 5, 0ms,
     run_concurrent},
    {"bad_percent", "form bodies with broken percent-encoding", false, 10, 0ms, run_bad_percent},
    {"bad_action", "unknown, repeated, empty and long IW_Action", false, 5, 0ms, run_bad_action},
    {"huge_fields", "operands of 10k..300k characters", false, 2, 100ms, run_huge_fields},
    {"body_at_bound", "a press body of exactly 1 MiB, and of 1 MiB + 1", false, 1, 1000ms,
     run_body_at_bound},
    {"body_over_length", "Content-Length over 1 MiB up to 2^64 (session untouched)", false, 3,
     200ms, run_body_over_length},
    {"chunked_over", "a chunked body of 1.5 MiB (session untouched)", false, 1, 1000ms,
     run_chunked_over},
    {"chunked_endless", "a chunked body of 20 MiB (cut off)", false, 1, 3000ms,
     run_chunked_endless},
    {"bad_length", "unreadable, repeated, conflicting lengths; smuggling", false, 5, 0ms,
     run_bad_length},
    {"bad_chunks", "broken chunk sizes, extensions, trailers", false, 5, 0ms, run_bad_chunks},
    {"expect_continue", "Expect: 100-continue, small and over the bound", false, 3, 0ms,
     run_expect_continue},
    {"start_session", "session starts: odd Host, long and broken queries", false, 3, 0ms,
     run_start_session},
    {"slowloris", "a header trickled a byte at a time over 2..12 s", true, 10, 0ms, run_slowloris},
    {"slow_post", "a body trickled a byte at a time over 2..12 s", true, 10, 0ms, run_slow_post},
    {"slow_reader", "a 200 KB answer read slowly through a small window", true, 3, 0ms,
     run_slow_reader},
    {"stall_header", "half a header, then silence (must be dropped)", true, 2, 0ms,
     run_stall_header},
    {"stall_body", "the header and 10 body bytes, then silence (must be dropped)", true, 2, 0ms,
     run_stall_body},
    {"trickle_long", "a header trickled over 40 s (held or dropped: reported)", true, 1, 0ms,
     run_trickle_long},
};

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
  std::printf(
      "quorvia-hostile: %.1f s against %s, %d quick threads at %.0f/s, %d slow clients, "
      "%d sessions started\n",
      elapsed, target->host_header.c_str(), o.threads, o.rate, o.slow,
      shared.sessions_started.load());
  std::printf("  %-18s %7s %5s  %s\n", "kind", "tried", "unexp", "answers");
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
    std::printf("  %-18s %7llu %5llu  %s", std::string(kKinds[i].name).c_str(),
                static_cast<unsigned long long>(s.tried),
                static_cast<unsigned long long>(s.unexpected), answers.c_str());
    if (s.max_drop_seconds > 0) {
      std::printf("; dropped after %.1f..%.1f s", s.min_drop_seconds, s.max_drop_seconds);
    }
    if (s.tried > 0 && s.max_seconds >= 1) std::printf("; slowest %.1f s", s.max_seconds);
    std::printf("\n");
  }
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (!all[i].first_unexpected.empty()) {
      std::printf("  first unexpected in %s (%s): %s\n", std::string(kKinds[i].name).c_str(),
                  std::string(kKinds[i].what).c_str(), all[i].first_unexpected.c_str());
    }
  }
  std::printf("RESULT tried=%llu unexpected=%llu refused=%llu sessions=%d seconds=%.1f\n",
              static_cast<unsigned long long>(tried), static_cast<unsigned long long>(unexpected),
              static_cast<unsigned long long>(refused), shared.sessions_started.load(), elapsed);
  std::fflush(stdout);
  if (tried == 0) return 1;
  return unexpected == 0 ? 0 : 4;
}

}  // namespace
}  // namespace quorvia::loadtest

int main(int argc, char** argv) {
  return quorvia::loadtest::run_main("quorvia-hostile", quorvia::loadtest::run, argc, argv);
}
