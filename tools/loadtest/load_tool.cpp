// quorvia-load: an HTTP load generator for the calculator server and for a
// static baseline (nginx) on the same machine.
//
// By default every request goes over a connection of its own, as the server
// closes each one after its answer. With --keep-alive each client keeps its
// connection across requests, as a browser does with a proxy in front of the
// server: an answer ends at its Content-Length, and a closed connection is
// opened again (a reconnect). Clients are non-blocking state machines spread
// over a few epoll threads, so a handful of cores can keep many clients busy
// without a thread switch per request. Latency is measured from connect(), or
// from the send on a kept connection, to the last byte of the answer; the
// rate counts answers completed within the run.
//
// Loopback only: any other host is refused before a socket is opened.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/loadtest/json_report.h"
#include "tools/loadtest/loopback_http.h"
#include "tools/loadtest/option_parser.h"

namespace quorvia::loadtest {
namespace {

constexpr std::size_t kMaxAnswer = 4 << 20;  // an answer larger than this is an error
constexpr int kMaxClients = 10000;
constexpr double kMaxDuration = 24 * 3600.0;

constexpr std::array<std::string_view, 20> kCaptions = {
    "+",    "-",   "*",   "/",   "Sqr", "Sqrt", "Fact", "Div",   "Mod", "Ln",
    "SqrX", "Exp", "Sin", "Cos", "Tg",  "Ctg",  "Sum",  "Log10", "Pi",  "Clear"};

enum class Mode { kPress, kGet, kStart };

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int clients = 64;
  double duration = 5.0;
  Mode mode = Mode::kPress;
  std::string path = "/";
  bool check = false;
  std::string calc;
  int threads = 0;                 // 0: one per usable core
  std::uint64_t max_requests = 0;  // 0: bounded by time alone
  double timeout = 10.0;           // per request
  std::uint64_t seed = 1;
  std::string save_page;
  bool keep_alive = false;
  bool json = false;  // the figures as one JSON object on stdout, the report on stderr
};

constexpr Usage kUsage = {
    "quorvia-load",
    "usage: quorvia-load --port P [--host 127.0.0.1] [--clients N] [--duration S]\n"
    "         [--mode press|get|start] [--path /x.html] [--requests N]\n"
    "         [--threads T] [--timeout S] [--seed N] [--check [--calc PATH]] [--keep-alive]\n"
    "         [--json]\n"
    "       quorvia-load --port P --save-page FILE\n"};

[[noreturn]] void usage_error(const std::string& message) {
  usage_exit(kUsage, message);
}

bool is_request_path(std::string_view path) {
  return !path.empty() && path[0] == '/' && path.find_first_of(" \r\n\t") == std::string::npos;
}

Options parse_options(int argc, char** argv) {
  Options o;
  OptionParser p;
  p.text("--host", o.host);
  p.integer("--port", o.port, 1, 65535);
  p.integer("--clients", o.clients, 1, kMaxClients);
  p.seconds("--duration", o.duration, kMaxDuration);
  p.choice("--mode", o.mode,
           {{"press", Mode::kPress}, {"get", Mode::kGet}, {"start", Mode::kStart}});
  p.text("--path", o.path, is_request_path, "an absolute path without blanks");
  p.flag("--check", o.check);
  p.text("--calc", o.calc);
  p.integer("--threads", o.threads, 1, 256);
  p.integer("--requests", o.max_requests, 1, 1000000000);
  p.seconds("--timeout", o.timeout, 600);
  p.integer("--seed", o.seed, 0, 1LL << 62);
  p.text("--save-page", o.save_page);
  p.flag("--keep-alive", o.keep_alive);
  p.flag("--json", o.json);
  try {
    p.parse(argc, argv);
    if (!p.given("--port")) throw UsageError("--port is required");
    if (o.check && o.mode != Mode::kPress) throw UsageError("--check needs --mode press");
  } catch (const UsageError& e) {
    usage_error(e.what());
  }
  // A count alone still gets a time bound, generous enough not to cut it short.
  if (o.max_requests != 0 && !p.given("--duration")) o.duration = 600;
  return o;
}

// --- Latency histogram ----------------------------------------------------

// Microseconds, exact below 256 and within 1/128 above: enough for
// percentiles, and of fixed size however long a run lasts.
class Histogram {
 public:
  void add(std::uint64_t us) {
    ++buckets_[index(us)];
    ++count_;
    max_ = std::max(max_, us);
  }
  void merge(const Histogram& other) {
    for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
  }
  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  // The smallest bucket value at or below which the fraction q of samples lie.
  std::uint64_t percentile(double q) const {
    if (count_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
    rank = std::clamp<std::uint64_t>(rank, 1, count_);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen >= rank) return std::min(upper(i), max_);
    }
    return max_;
  }

 private:
  static constexpr int kSubBits = 7;
  static constexpr std::size_t kLinear = 2u << kSubBits;  // 256
  static constexpr int kTopBit = 40;                      // about 12 days in microseconds

  static std::size_t index(std::uint64_t v) {
    if (v < kLinear) return static_cast<std::size_t>(v);
    int bit = 63 - __builtin_clzll(v);
    if (bit > kTopBit) return kLinear + static_cast<std::size_t>(kTopBit - kSubBits) * 128 - 1;
    auto sub = static_cast<std::size_t>((v >> (bit - kSubBits)) & ((1u << kSubBits) - 1));
    return kLinear + static_cast<std::size_t>(bit - kSubBits - 1) * 128 + sub;
  }
  static std::uint64_t upper(std::size_t i) {
    if (i < kLinear) return i;
    std::size_t k = i - kLinear;
    int bit = static_cast<int>(k / 128) + kSubBits + 1;
    std::uint64_t sub = k % 128;
    std::uint64_t base = (std::uint64_t{1} << bit) | (sub << (bit - kSubBits));
    return base + (std::uint64_t{1} << (bit - kSubBits)) - 1;
  }

  std::array<std::uint64_t, kLinear + static_cast<std::size_t>(kTopBit - kSubBits) * 128>
      buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

// --- Texts ----------------------------------------------------------------

char hex_digit(unsigned v) {
  return "0123456789ABCDEF"[v & 15];
}

std::string form_encode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex_digit(c >> 4);
      out += hex_digit(c);
    }
  }
  return out;
}

// The batch calculator's field encoding: only what would break a line or a
// column, and every byte outside ASCII.
std::string batch_encode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '\t' || c == '\r' || c == '\n' || c == 0 || c >= 0x80) {
      out += '%';
      out += hex_digit(c >> 4);
      out += hex_digit(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> batch_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// --- Operands -------------------------------------------------------------

// A spread of operand texts: mostly numbers of both kinds, with the edges
// that fault (overflow, bad text, empty) mixed in at a lower rate.
std::string random_operand(std::mt19937_64& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Texts that travel badly as well as numbers that fault: markup and form
  // delimiters, blanks, and bytes outside ASCII (Latin-1 and UTF-8).
  static constexpr std::array<std::string_view, 26> kEdges = {
      "",       "abc",     "1,5",     " 7",         "1e",         "0",           "-0",
      "1E4000", "1E-4000", "1.5E-17", "2147483647", "2147483648", "-2147483648", "170",
      "171",    "1E308",   "1<2>",    "a&b;",       "\"q\"",      "it's",        "1+1",
      "50%",    "x=y&z",   "3 ",      "\xE9",       "\xC3\xA9"};
  switch (pick(0, 9)) {
    case 0:
    case 1:
    case 2: return std::to_string(pick(-20, 20));
    case 3:
    case 4: return std::to_string(pick(-100000, 100000));
    case 5:
    case 6: {
      std::string s = std::to_string(pick(-999, 999)) + ".";
      int digits = pick(1, 8);
      for (int i = 0; i < digits; ++i) s += static_cast<char>('0' + pick(0, 9));
      return s;
    }
    case 7:
    case 8: {
      std::string s = std::to_string(pick(1, 9)) + "." + std::to_string(pick(0, 99999));
      return (pick(0, 1) ? "-" : "") + s + "E" + std::to_string(pick(-40, 40));
    }
    default: return std::string(kEdges[static_cast<std::size_t>(pick(0, kEdges.size() - 1))]);
  }
}

// --- The batch calculator, for --check --------------------------------------

struct Fields {
  std::string f1, f2, f3;
};

struct Expected {
  Fields fields;
  bool fault = false;  // the page should open an alert
};

// One `quorvia-calc --batch` process per worker thread, asked one line at a
// time. Answers are awaited with a time limit, so a calculator that buffers
// its output fails the run instead of hanging it.
class BatchCalc {
 public:
  explicit BatchCalc(const std::string& path) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string batch = "--batch";
    char* args[] = {const_cast<char*>(path.c_str()), batch.data(), nullptr};
    int rc = posix_spawnp(&pid_, path.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    }
  }
  ~BatchCalc() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  BatchCalc(const BatchCalc&) = delete;
  BatchCalc& operator=(const BatchCalc&) = delete;

  // What the page should show after `caption` is pressed on `in`.
  Expected expect(std::string_view caption, const Fields& in) {
    std::string line = std::string(caption) + "\t" + batch_encode(in.f1) + "\t" +
                       batch_encode(in.f2) + "\t" + batch_encode(in.f3) + "\n";
    write_all(line);
    std::string answer = read_line();
    std::vector<std::string_view> cols;
    std::string_view rest = answer;
    while (true) {
      std::size_t tab = rest.find('\t');
      cols.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if ((cols[0] == "ok" || cols[0] == "quiet") && cols.size() == 4) {
      auto a = batch_decode(cols[1]);
      auto b = batch_decode(cols[2]);
      auto c = batch_decode(cols[3]);
      if (a && b && c) return Expected{Fields{*a, *b, *c}, false};
    } else if (cols[0] == "fault" && cols.size() >= 2) {
      return Expected{in, true};  // a fault leaves the fields as submitted
    }
    throw std::runtime_error("quorvia-calc answered \"" + answer + "\" to \"" +
                             line.substr(0, line.size() - 1) + "\"");
  }

 private:
  void write_all(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = write(to_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("quorvia-calc: write failed");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string read_line() {
    while (true) {
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      int r = poll(&p, 1, 5000);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) throw std::runtime_error("quorvia-calc gave no answer within 5 s");
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("quorvia-calc ended early");
      if (buffer_.size() > 65536) throw std::runtime_error("quorvia-calc: answer too long");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// --- Clients --------------------------------------------------------------

struct Stats {
  Histogram latency;            // the measured requests: presses, or every GET
  std::uint64_t pages = 0;      // 200 with the calculator form (get mode: any 200)
  std::uint64_t redirects = 0;  // 302 answers to session starts
  std::uint64_t not_found = 0;  // the "Session not found" error page
  std::uint64_t resyncs = 0;    // page with the resync message
  std::uint64_t other = 0;      // any other answer
  std::uint64_t conn_errors = 0;
  std::uint64_t timeouts = 0;  // part of conn_errors
  std::uint64_t checked = 0;
  std::uint64_t faults = 0;  // checked presses that should fault
  std::uint64_t mismatches = 0;
  std::uint64_t session_starts = 0;
  std::uint64_t connections = 0;  // opened
  std::uint64_t reconnects = 0;   // opened by a client that had one before
  std::string first_mismatch;

  void merge(const Stats& s) {
    latency.merge(s.latency);
    pages += s.pages;
    redirects += s.redirects;
    not_found += s.not_found;
    resyncs += s.resyncs;
    other += s.other;
    conn_errors += s.conn_errors;
    timeouts += s.timeouts;
    checked += s.checked;
    faults += s.faults;
    mismatches += s.mismatches;
    session_starts += s.session_starts;
    connections += s.connections;
    reconnects += s.reconnects;
    if (first_mismatch.empty()) first_mismatch = s.first_mismatch;
  }
};

enum class Step { kStart, kFirstPage, kPress, kGet };
enum class Phase { kIdle, kConnecting, kSending, kReceiving, kDone };

struct Answer {
  int status = 0;
  std::string location;
  std::string_view body;
};

struct Client {
  int fd = -1;
  Phase phase = Phase::kIdle;
  Step step = Step::kStart;
  std::string request;
  std::size_t sent = 0;
  std::string response;
  std::size_t header_end = 0;  // 0 until the header is complete
  std::size_t content_length = std::string::npos;
  Clock::time_point started;
  Clock::time_point completed;  // the last byte of the body
  bool complete = false;
  bool reused = false;     // this request went on a connection kept from an earlier one
  bool connected = false;  // has opened a connection before
  Clock::time_point retry_at;
  // The session, in press mode.
  std::string path;  // of the next session request
  std::string id;
  int track = 0;
  std::string shown3;  // IWEDIT3 as the page last showed it
  Fields sent_fields;
  std::size_t button = 0;  // index into kCaptions
  std::optional<Expected> expected;
  std::mt19937_64 rng;
};

class Worker {
 public:
  Worker(const Options& o, const Target& t, Clock::time_point end,
         std::atomic<std::int64_t>& budget, std::size_t first_client, std::size_t n)
      : o_(o), t_(t), end_(end), budget_(budget) {
    clients_.resize(n);
    active_ = n;
    for (std::size_t i = 0; i < n; ++i) {
      clients_[i].rng.seed(o.seed * 1000003 + first_client + i);
      clients_[i].step = o.mode == Mode::kPress ? Step::kStart : Step::kGet;
    }
  }

  void run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::runtime_error("epoll_create1: " + std::string(strerror(errno)));
    if (o_.check) calc_ = std::make_unique<BatchCalc>(o_.calc);
    for (auto& c : clients_) launch(c);
    std::array<epoll_event, 256> events;
    while (active_ > 0) {
      auto now = Clock::now();
      if (now >= end_) break;
      auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now).count();
      int timeout = static_cast<int>(std::clamp<long long>(wait_ms, 0, 10));
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) throw std::runtime_error("epoll_wait failed");
      for (int i = 0; i < n; ++i) {
        progress(*static_cast<Client*>(events[static_cast<std::size_t>(i)].data.ptr));
      }
      sweep(Clock::now());
    }
    // In-flight requests at the end are abandoned and not counted.
    for (auto& c : clients_) {
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
    }
    close(epoll_);
  }

  Stats& stats() { return stats_; }

 private:
  // Timeouts, and clients waiting to retry after a failed connect.
  void sweep(Clock::time_point now) {
    auto limit = in_seconds(o_.timeout);
    for (auto& c : clients_) {
      if (c.phase == Phase::kIdle && c.retry_at <= now) {
        launch(c);
      } else if ((c.phase == Phase::kConnecting || c.phase == Phase::kSending ||
                  c.phase == Phase::kReceiving) &&
                 now - c.started > limit) {
        ++stats_.timeouts;
        failed(c);
      }
    }
  }

  void build_request(Client& c) {
    std::string target;
    std::string body;
    switch (c.step) {
      case Step::kGet: target = o_.path; break;
      case Step::kStart: target = "/"; break;
      case Step::kFirstPage: target = c.path; break;
      case Step::kPress: {
        c.button = static_cast<std::size_t>(
            std::uniform_int_distribution<int>(0, kCaptions.size() - 1)(c.rng));
        c.sent_fields = Fields{random_operand(c.rng), random_operand(c.rng), c.shown3};
        if (calc_) c.expected = calc_->expect(kCaptions[c.button], c.sent_fields);
        target = "/EXEC/" + std::to_string(c.track) + "/" + c.id;
        body = press_body(form_encode(c.sent_fields.f1), form_encode(c.sent_fields.f2),
                          form_encode(c.sent_fields.f3), static_cast<int>(c.button) + 1);
        break;
      }
    }
    c.request.clear();
    append_request(
        c.request, body.empty() ? "GET" : "POST", target, t_.host_header, kGecko, body,
        o_.keep_alive ? "Accept: text/html\r\n" : "Accept: text/html\r\nConnection: close\r\n");
  }

  void launch(Client& c) {
    if (Clock::now() >= end_) {
      finish(c);
      return;
    }
    // Only the measured requests draw on the budget; a session start does not.
    if (o_.max_requests != 0 && c.step != Step::kStart && c.step != Step::kFirstPage) {
      if (budget_.fetch_sub(1) <= 0) {
        finish(c);
        return;
      }
    }
    build_request(c);
    c.sent = 0;
    c.response.clear();
    c.header_end = 0;
    c.content_length = std::string::npos;
    c.complete = false;
    c.started = Clock::now();
    c.reused = c.fd >= 0;
    if (c.reused) {
      // The answer is awaited through epoll: the registration stands, and
      // reading here could recurse into the next request.
      c.phase = Phase::kSending;
      send_request(c);
      return;
    }
    open_connection(c);
  }

  void open_connection(Client& c) {
    c.fd = begin_connect(t_);
    if (c.fd < 0) {
      failed(c);
      return;
    }
    ++stats_.connections;
    if (c.connected) ++stats_.reconnects;
    c.connected = true;
    c.phase = Phase::kConnecting;
    // Registered after connect(): a socket not yet connecting polls as hung up.
    // Edge-triggered with both directions, so one registration serves the
    // whole exchange.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &c;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) failed(c);
  }

  void progress(Client& c) {
    if (c.fd < 0) return;
    if (c.phase == Phase::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        failed(c);
        return;
      }
      c.phase = Phase::kSending;
    }
    if (c.phase == Phase::kSending) send_request(c);
    if (c.phase == Phase::kReceiving) receive(c);
  }

  // Sends what is left of the request; the phase is kReceiving once all is sent.
  void send_request(Client& c) {
    while (c.sent < c.request.size()) {
      ssize_t n = send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        // Connect may still be in progress on an edge we have not seen.
        if (errno == ENOTCONN) return;
        lost(c);
        return;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    c.phase = Phase::kReceiving;
  }

  void receive(Client& c) {
    char chunk[65536];
    while (true) {
      ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        c.response.append(chunk, static_cast<std::size_t>(n));
        if (c.response.size() > kMaxAnswer) {
          failed(c);
          return;
        }
        note_progress(c);
        // An answer that keeps its connection is all that comes. One that
        // closes it is read to the close, so that the server, closing first,
        // holds the closed connection's TIME_WAIT and not this tool's ports.
        if (o_.keep_alive && c.complete && keeps_connection(c)) {
          answered(c, false);
          return;
        }
        continue;
      }
      if (n == 0) {
        if (c.response.empty() && c.reused) {
          lost(c);
        } else {
          answered(c, true);
        }
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // A reset after the whole answer arrived still counts as an answer.
      if (c.complete) {
        answered(c, true);
      } else {
        lost(c);
      }
      return;
    }
  }

  // Parses the header once it is complete and notes when the body is.
  void note_progress(Client& c) {
    if (c.header_end == 0) {
      std::size_t e = c.response.find("\r\n\r\n");
      if (e == std::string::npos) return;
      c.header_end = e + 4;
      std::string_view head(c.response.data(), e);
      c.content_length = content_length(head).value_or(std::string::npos);
    }
    if (!c.complete && c.content_length != std::string::npos &&
        c.response.size() - c.header_end >= c.content_length) {
      c.complete = true;
      c.completed = Clock::now();
    }
  }

  static std::optional<Answer> parse_answer(const Client& c) {
    if (c.header_end == 0) return std::nullopt;
    std::string_view all = c.response;
    std::string_view head = all.substr(0, c.header_end - 4);
    if (head.substr(0, 5) != "HTTP/") return std::nullopt;
    std::size_t sp = head.find(' ');
    if (sp == std::string_view::npos || head.size() < sp + 4) return std::nullopt;
    Answer a;
    auto [p, ec] = std::from_chars(head.data() + sp + 1, head.data() + sp + 4, a.status);
    (void)p;
    if (ec != std::errc()) return std::nullopt;
    if (std::optional<std::string_view> loc = header_value(head, "location")) {
      a.location = std::string(*loc);
    }
    a.body = all.substr(c.header_end);
    if (c.content_length != std::string::npos) {
      if (a.body.size() < c.content_length) return std::nullopt;
      a.body = a.body.substr(0, c.content_length);
    }
    return a;
  }

  void close_connection(Client& c) {
    if (c.fd >= 0) close(c.fd);  // closing also takes it out of the epoll set
    c.fd = -1;
    c.phase = Phase::kIdle;
  }

  // The connection broke under a request. On a kept connection that gave no
  // byte of answer, the server closed it while idle and has not seen the
  // request, so it goes again on a new connection, as a browser does. Should
  // it have read the request after all, a press sent twice is shown again,
  // not pressed twice.
  void lost(Client& c) {
    if (c.reused && c.response.empty()) {
      close_connection(c);
      c.reused = false;
      c.sent = 0;
      open_connection(c);
      return;
    }
    failed(c);
  }

  void failed(Client& c) {
    close_connection(c);
    ++stats_.conn_errors;
    // Whether the server served a press we lost cannot be known: start over.
    if (c.step == Step::kPress || c.step == Step::kFirstPage) c.step = Step::kStart;
    c.retry_at = Clock::now() + std::chrono::milliseconds(1);
  }

  void finish(Client& c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    if (c.phase != Phase::kDone) --active_;
    c.phase = Phase::kDone;
  }

  // Whether a complete answer leaves its connection open for the next request.
  bool keeps_connection(const Client& c) const {
    if (!o_.keep_alive || !c.complete || c.response.size() != c.header_end + c.content_length) {
      return false;
    }
    std::string_view head(c.response.data(), c.header_end - 4);
    if (head.starts_with("HTTP/1.0")) return false;
    std::optional<std::string_view> connection = header_value(head, "connection");
    if (!connection) return true;
    std::string value(*connection);
    for (char& ch : value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return !contains(value, "close");
  }

  // `closed`: the server has closed its side; else the connection is kept.
  void answered(Client& c, bool closed) {
    auto end = c.complete ? c.completed : Clock::now();
    std::optional<Answer> a = parse_answer(c);
    if (closed || !a) close_connection(c);
    if (!a) {
      ++stats_.conn_errors;
      if (c.step == Step::kPress || c.step == Step::kFirstPage) c.step = Step::kStart;
      launch(c);
      return;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - c.started).count();
    switch (c.step) {
      case Step::kGet:
        stats_.latency.add(static_cast<std::uint64_t>(us));
        // The error page comes with status 200, so it is told by its text.
        if (contains(a->body, kNotFoundText)) {
          ++stats_.not_found;
        } else if (o_.mode == Mode::kStart ? a->status == 302 : a->status == 200) {
          ++stats_.pages;
        } else {
          ++stats_.other;
        }
        break;
      case Step::kStart: session_started(c, *a); break;
      case Step::kFirstPage: first_page(c, *a); break;
      case Step::kPress:
        stats_.latency.add(static_cast<std::uint64_t>(us));
        pressed(c, *a);
        break;
    }
    launch(c);
  }

  void session_started(Client& c, const Answer& a) {
    ++stats_.session_starts;
    std::size_t exec = a.location.find("/EXEC/0/");
    if (a.status != 302 || exec == std::string::npos) {
      ++stats_.other;
      return;
    }
    ++stats_.redirects;
    // Follow the path only: the redirect's host is never dialled.
    c.path = a.location.substr(exec);
    std::string_view rest = std::string_view(c.path).substr(8);
    c.id = std::string(rest.substr(0, rest.find('?')));
    c.step = Step::kFirstPage;
  }

  void first_page(Client& c, const Answer& a) {
    std::optional<std::string> f3 = field_value(a.body, "IWEDIT3");
    if (a.status != 200 || !f3) {
      if (contains(a.body, kNotFoundText)) {
        ++stats_.not_found;
      } else {
        ++stats_.other;
      }
      c.step = Step::kStart;
      return;
    }
    if (!o_.save_page.empty()) {
      std::ofstream out(o_.save_page, std::ios::binary);
      out.write(a.body.data(), static_cast<std::streamsize>(a.body.size()));
      if (!out) throw std::runtime_error("cannot write " + o_.save_page);
      saved_ = true;
      end_ = Clock::now();
      return;
    }
    c.shown3 = *f3;
    c.track = page_track(a.body, c.id).value_or(1);
    c.step = Step::kPress;
  }

  void pressed(Client& c, const Answer& a) {
    if (a.status == 200 && contains(a.body, kNotFoundText)) {
      ++stats_.not_found;
      c.step = Step::kStart;
      return;
    }
    std::optional<std::string> f3 = field_value(a.body, "IWEDIT3");
    if (a.status != 200 || !f3) {
      ++stats_.other;
      c.step = Step::kStart;
      return;
    }
    ++stats_.pages;
    c.track = page_track(a.body, c.id).value_or(c.track + 1);
    c.shown3 = *f3;
    if (contains(a.body, kResyncText)) {
      ++stats_.resyncs;
      return;  // nothing ran, so there is nothing to check
    }
    if (c.expected) {
      ++stats_.checked;
      if (c.expected->fault) ++stats_.faults;
      Fields got{field_value(a.body, "IWEDIT1").value_or("<none>"),
                 field_value(a.body, "IWEDIT2").value_or("<none>"), *f3};
      const Fields& want = c.expected->fields;
      // The press script sits in the head; an alert after the form is the page's own.
      std::size_t form_end = a.body.rfind("</form>");
      bool alert = form_end != std::string_view::npos &&
                   a.body.find("alert(", form_end) != std::string_view::npos;
      if (got.f1 != want.f1 || got.f2 != want.f2 || got.f3 != want.f3 ||
          alert != c.expected->fault) {
        ++stats_.mismatches;
        if (stats_.first_mismatch.empty()) {
          auto show = [](const Fields& f) {
            return "\"" + f.f1 + "\" \"" + f.f2 + "\" \"" + f.f3 + "\"";
          };
          stats_.first_mismatch = std::string(kCaptions[c.button]) + " on " + show(c.sent_fields) +
                                  ": page shows " + show(got) + (alert ? " with" : " without") +
                                  " an alert, expected " + show(want) +
                                  (c.expected->fault ? " with one" : " without one");
        }
      }
    }
  }

 public:
  bool saved() const { return saved_; }

 private:
  const Options& o_;
  const Target& t_;
  Clock::time_point end_;
  std::atomic<std::int64_t>& budget_;
  std::vector<Client> clients_;
  std::unique_ptr<BatchCalc> calc_;
  Stats stats_;
  int epoll_ = -1;
  std::size_t active_ = 0;
  bool saved_ = false;
};

}  // namespace
}  // namespace quorvia::loadtest

namespace quorvia::loadtest {
namespace {

// Beside this tool, else in the build tree that it was built in.
std::string default_calc() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/'));
    for (const char* rel : {"/quorvia-calc", "/../../host/quorvia-calc"}) {
      std::string p = dir + rel;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "quorvia-calc";  // from PATH
}

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::kPress: return "press";
    case Mode::kGet: return "get";
    case Mode::kStart: return "start";
  }
  return "?";
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

int run(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  std::optional<Target> target = loopback_target(o.host, o.port);
  if (!target) usage_error("refusing host \"" + o.host + "\": only loopback addresses are allowed");
  if (o.mode == Mode::kStart) o.path = "/";
  if (!o.save_page.empty()) {
    o.mode = Mode::kPress;
    o.clients = 1;
    o.threads = 1;
    o.check = false;
    o.max_requests = 0;
    o.duration = std::min(o.duration, o.timeout + 1);
  }
  if (o.check && o.calc.empty()) o.calc = default_calc();
  // One epoll thread per core the client may use: most of a request's cost is
  // kernel TCP work done on the client's own threads.
  if (o.threads == 0) o.threads = std::max(1, usable_cores());
  o.threads = std::min(o.threads, o.clients);
  signal(SIGPIPE, SIG_IGN);

  std::atomic<std::int64_t> budget{static_cast<std::int64_t>(o.max_requests)};
  auto start = Clock::now();
  auto end = start + in_seconds(o.duration);
  std::vector<std::unique_ptr<Worker>> workers;
  auto per = static_cast<std::size_t>(o.clients / o.threads);
  auto extra = static_cast<std::size_t>(o.clients % o.threads);
  std::size_t first = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(o.threads); ++i) {
    std::size_t n = per + (i < extra ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(o, *target, end, budget, first, n));
    first += n;
  }
  std::string error = run_on_threads(workers.size(), [&](std::size_t i) { workers[i]->run(); });
  auto stop = std::min(Clock::now(), end);
  double elapsed = std::chrono::duration<double>(stop - start).count();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpu_seconds();
  if (!error.empty()) {
    std::fprintf(stderr, "quorvia-load: %s\n", error.c_str());
    return 1;
  }

  if (!o.save_page.empty()) {
    if (workers[0]->saved()) return 0;
    std::fprintf(stderr, "quorvia-load: could not fetch a page from %s\n",
                 target->host_header.c_str());
    return 1;
  }

  Stats s;
  for (auto& w : workers) s.merge(w->stats());
  const Histogram& h = s.latency;
  // With --json, stdout carries the figures alone.
  std::FILE* out = o.json ? stderr : stdout;
  double rate = elapsed > 0 ? static_cast<double>(h.count()) / elapsed : 0;
  std::fprintf(out, "quorvia-load: %s mode%s, %d clients on %d threads, %.2f s against %s\n",
               mode_name(o.mode), o.keep_alive ? ", keep-alive" : "", o.clients, o.threads, elapsed,
               target->host_header.c_str());
  std::fprintf(out, "  %llu %s, %.1f/s", static_cast<unsigned long long>(h.count()),
               o.mode == Mode::kPress ? "presses" : "requests", rate);
  if (o.mode == Mode::kPress) {
    std::fprintf(out, " (and %llu session starts)",
                 static_cast<unsigned long long>(s.session_starts));
  }
  std::fprintf(out, "\n  latency us: p50 %llu  p90 %llu  p99 %llu  max %llu\n",
               static_cast<unsigned long long>(h.percentile(0.50)),
               static_cast<unsigned long long>(h.percentile(0.90)),
               static_cast<unsigned long long>(h.percentile(0.99)),
               static_cast<unsigned long long>(h.max()));
  // On loopback the sender's CPU also pays for much of the receiver's TCP
  // work; when the client's cores are all busy, the figures are the client's.
  std::fprintf(out, "  client cpu: %.1f of %d cores busy\n", wall > 0 ? cpu / wall : 0,
               usable_cores());
  std::fprintf(
      out,
      "  answers: %s %llu, session not found %llu, resync %llu, other %llu, "
      "connection errors %llu (timeouts %llu)\n",
      o.mode == Mode::kStart ? "redirect" : "page", static_cast<unsigned long long>(s.pages),
      static_cast<unsigned long long>(s.not_found), static_cast<unsigned long long>(s.resyncs),
      static_cast<unsigned long long>(s.other), static_cast<unsigned long long>(s.conn_errors),
      static_cast<unsigned long long>(s.timeouts));
  if (o.keep_alive) {
    std::fprintf(out, "  connections: %llu opened, %llu of them reconnects\n",
                 static_cast<unsigned long long>(s.connections),
                 static_cast<unsigned long long>(s.reconnects));
  }
  if (o.check) {
    std::fprintf(out, "  checked %llu presses (%llu of them faults) against %s: %llu mismatches\n",
                 static_cast<unsigned long long>(s.checked),
                 static_cast<unsigned long long>(s.faults), o.calc.c_str(),
                 static_cast<unsigned long long>(s.mismatches));
    if (!s.first_mismatch.empty()) {
      std::fprintf(out, "  first mismatch: %s\n", s.first_mismatch.c_str());
    }
  }
  if (o.json) {
    JsonObject j;
    j.text("tool", "quorvia-load")
        .text("mode", mode_name(o.mode))
        .flag("keep_alive", o.keep_alive)
        .text("target", target->host_header)
        .count("clients", static_cast<std::uint64_t>(o.clients))
        .count("threads", static_cast<std::uint64_t>(o.threads))
        .number("seconds", elapsed)
        .count("requests", h.count())
        .number("rps", rate)
        .count("session_starts", s.session_starts)
        .count("p50_us", h.percentile(0.50))
        .count("p90_us", h.percentile(0.90))
        .count("p99_us", h.percentile(0.99))
        .count("max_us", h.max())
        .count("pages", s.pages)
        .count("not_found", s.not_found)
        .count("resync", s.resyncs)
        .count("other", s.other)
        .count("conn_errors", s.conn_errors)
        .count("timeouts", s.timeouts)
        .count("connections", s.connections)
        .count("reconnects", s.reconnects)
        .flag("checked_against_calc", o.check)
        .count("checked", s.checked)
        .count("faults", s.faults)
        .count("mismatches", s.mismatches)
        .text("first_mismatch", s.first_mismatch)
        .number("client_cores_busy", wall > 0 ? cpu / wall : 0)
        .count("client_cores", static_cast<std::uint64_t>(usable_cores()));
    std::printf("%s\n", j.str().c_str());
  }
  std::fflush(stdout);
  if (h.count() == 0) return 1;
  if (o.check && (s.mismatches != 0 || s.not_found != 0 || s.other != 0 || s.conn_errors != 0)) {
    return 3;
  }
  return 0;
}

}  // namespace
}  // namespace quorvia::loadtest

int main(int argc, char** argv) {
  return quorvia::loadtest::run_main("quorvia-load", quorvia::loadtest::run, argc, argv);
}
