/*
 * Makes the tries against the server, one function per kind, and lists them in the table kKinds. A
 * run function gets its thread's Ctx and its index k in the table, sends a spoiled or unusual
 * request, and passes the answer to c.note() with the outcomes it allows; others are counted as
 * unexpected. Kinds that use the tool's own session call ensure_session() first and follow() or
 * resync() afterwards, so that the next try knows the current track. Most slow kinds also check
 * how much of the run is left before they begin.
 */
#include "tools/loadtest/hostile_kinds.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "tools/loadtest/hostile_connection.h"
#include "tools/loadtest/hostile_context.h"
#include "tools/loadtest/hostile_outcome.h"
#include "tools/loadtest/loopback_http.h"

namespace quorvia::loadtest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIE6 = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kBodyBound = kMiB;          // the listener's body limit
// Sizes between this and kHeaderExcess may be served or refused; header_size_outcomes() accepts
// both there.
constexpr std::size_t kHeaderRoom = 30 * kKiB;    // surely within its header memory
constexpr std::size_t kHeaderExcess = 34 * kKiB;  // surely beyond it
constexpr auto kBulkLimit = 20s;                  // per try that moves megabytes
constexpr auto kStallLimit = 45s;                 // beyond the server's 30 s idle timeout

// "%HH" as the byte; a "%" that starts no escape stays as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs both digits within the text: "%4" at the end stays as it is, and "%%41"
    // becomes "%A", because the first "%" is followed by no digit.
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

// --- Quick kinds -------------------------------------------------------------

void run_connect_drop(Ctx& c, std::size_t k) {
  // With neither data nor more set, talk() finds nothing to send on its first pass and closes
  // without writing a byte.
  Plan p;
  p.close_after_send = true;
  p.reset_on_close = c.pick(0, 1) == 1;
  Reply r = talk(c.t, std::move(p), c.quick_deadline());
  c.note(k, r, bit(Outcome::kClosedByUs), "(nothing; connect and close)");
}

void run_idle_burst(Ctx& c, std::size_t k) {
  int n = c.pick(50, 150);
  std::vector<int> fds;
  // One deadline for the whole burst, so that slow connects cannot add up to ten seconds each.
  auto deadline = c.quick_deadline();
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(c.t, deadline);
    // Nothing is exchanged, so the Reply is filled in by hand; connected tells note() whether the
    // server took this connection.
    Reply r;
    r.connected = fd >= 0;
    r.closed_by_us = true;
    c.note(k, r, bit(Outcome::kClosedByUs), "(nothing; many idle connections at once)");
    if (fd >= 0) fds.push_back(fd);
  }
  // All connections stay open together for 0.2 to 2 s and are closed only after that.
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
  // The report shows the whole press, although only its beginning goes out.
  std::string sent = p.data;
  // At least one byte is sent and at least one is missing: a press of 300 bytes is cut to between
  // 1 and 299.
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
  // send() half-closes after the part, so the server sees the end of input while the client still
  // listens. The one-second bound covers a server that misses that end.
  Reply r = c.send(part, c.eof_deadline());
  c.note(k, r, any_of(Outcome::kDropped, Outcome::kStatus4xx, Outcome::kEofUnnoticed), part);
  resync(c, k, c.own.track);
}

void run_garbage(Ctx& c, std::size_t k) {
  std::string g;
  int n = c.pick(1, 4096);
  // One alphabet serves the whole try: every byte value, printable ASCII, or pieces of HTTP
  // syntax, which get further into a parser than plain noise.
  int alphabet = c.pick(0, 2);
  for (int i = 0; i < n; ++i) {
    switch (alphabet) {
      case 0: g += static_cast<char>(c.pick(0, 255)); break;
      case 1: g += static_cast<char>(c.pick(0x20, 0x7e)); break;
      // The literal has 21 characters, and index 21 is its closing NUL, so the zero byte can be
      // drawn from two places.
      default: g += "\r\n :/%\x00\xff GET HTTP/1.1"[c.pick(0, 21)]; break;
    }
  }
  // Ends whatever header the bytes may happen to form, so the server has something complete to
  // judge.
  g += "\r\n\r\n";
  Reply r = c.send(g, c.eof_deadline());
  c.note(k, r, kAnyAnswer | bit(Outcome::kEofUnnoticed), g);
}

// A valid press with a few bytes flipped, inserted or deleted.
void run_mutated(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  std::string req = some_press(c);
  int edits = c.pick(1, 8);
  // The check for an empty request keeps the range passed to pick() valid, since erasing shortens
  // the text.
  for (int i = 0; i < edits && !req.empty(); ++i) {
    auto at = static_cast<std::size_t>(c.pick(0, static_cast<int>(req.size()) - 1));
    switch (c.pick(0, 2)) {
      case 0: req[at] = static_cast<char>(c.pick(0, 255)); break;
      case 1: req.insert(at, 1, static_cast<char>(c.pick(0, 255))); break;
      default: req.erase(at, 1); break;
    }
  }
  // An edit in Content-Length can make the server wait for bytes that never come, hence the short
  // deadline.
  Reply r = c.send(req, c.eof_deadline());
  // A mutation can land anywhere, even leave the request valid.
  c.note(k, r, kAnyAnswer | bit(Outcome::kEofUnnoticed), req);
  // Whether the press was served depends on where the edits fell, so the count is learned here and
  // not checked.
  resync(c, k, std::nullopt);
}

void run_foreign_protocol(Ctx& c, std::size_t k) {
  // The binary greetings are built with an explicit length; read as C strings they would end at
  // their first zero byte.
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
  // A greeting may look to the server like the start of a longer request, so a wait up to the
  // short deadline is accepted in every case.
  c.note(k, r, allowed | bit(Outcome::kEofUnnoticed), bytes);
}

void run_bad_version(Ctx& c, std::size_t k) {
  static const std::vector<std::string> kVersions = {
      "HTTP/1.2", "HTTP/2.0",  "HTTP/9.9",  "HTTP/1.1x",      "http/1.1", "HTTP/1",
      "HTTP/",    "HTTP/1.10", "HTTP/01.1", "HTTP/1.1 extra", "",         "HTTP/0.9"};
  // "/x" is neither a session's path nor a start, so a version that the server accepts leads to
  // the invalid-command page.
  std::string req = "GET /x " + c.pick_of(kVersions) + "\r\nHost: " + c.t.host_header + "\r\n\r\n";
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kInvalidCommand) | kAnyStatus | bit(Outcome::kDropped), req);
}

void run_methods(Ctx& c, std::size_t k) {
  // "GET" with a tab and "POST" with a blank put extra white space before the target; the
  // lower-case names test that methods are not silently taken as their upper-case forms with a
  // page as the result.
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
  // Without this the reader would take an announced length as a promise and wait for a body that a
  // HEAD answer does not carry.
  p.head_request = m == "HEAD";
  Reply r = talk(c.t, std::move(p), c.quick_deadline());
  // A HEAD answer has no body to tell the error page by.
  Outcomes allowed = bit(Outcome::kInvalidCommand) | kAnyStatus | bit(Outcome::kDropped);
  if (m == "HEAD") allowed |= bit(Outcome::kOther200);
  c.note(k, r, allowed, req);
}

void run_odd_request_lines(Ctx& c, std::size_t k) {
  const std::string& h = c.t.host_header;
  // Built on each call, as the requests contain the host header of this run's target.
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
  // Cases that allow kMayBeCut can leave the server waiting for the end of the header, so they get
  // one second in place of ten.
  Reply r = c.send(req, (allowed & kMayBeCut) != 0 ? c.eof_deadline() : c.quick_deadline());
  c.note(k, r, allowed, req);
}

void run_bad_headers(Ctx& c, std::size_t k) {
  // The first entry states its length of 12, which keeps the zero byte and the text after it.
  // Entries bring their own line ends, so one of them can add several headers.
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
  // Being strict and being lenient are both accepted here; what counts as unexpected is a session
  // page, a redirect or silence until the deadline.
  c.note(k, r, bit(Outcome::kInvalidCommand) | kAnyStatus | bit(Outcome::kDropped), req);
}

// Header memory: well inside the bound the request is served; well beyond it
// the listener refuses it.
Outcomes header_size_outcomes(std::size_t size) {
  if (size <= kHeaderRoom) return bit(Outcome::kInvalidCommand);
  if (size >= kHeaderExcess) return kAnyStatus | bit(Outcome::kDropped);
  // At 32 KiB, for example, the request may be served, refused or dropped.
  return bit(Outcome::kInvalidCommand) | kAnyStatus | bit(Outcome::kDropped);
}

void run_many_headers(Ctx& c, std::size_t k) {
  // The number of headers decides here, not the size alone: 3000 of these lines come to about
  // 31,900 bytes, less than kHeaderExcess, yet they must be refused or dropped. 1000 and 2000 may
  // go either way.
  static const std::vector<int> kCounts = {50, 100, 1000, 2000, 3000, 10000, 50000};
  int n = c.pick_of(kCounts);
  std::string req = "GET /x HTTP/1.1\r\nHost: " + c.t.host_header + "\r\n";
  // Names are numbered from X-0 upwards, so no header repeats and the server cannot merge them.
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
  // The sizes keep clear of the undecided range: 28 KiB plus the rest of the request stays below
  // 30 KiB, and 40 KiB lies beyond 34 KiB.
  static const std::vector<std::size_t> kSizes = {8 << 10,  20 << 10,  28 << 10,
                                                  40 << 10, 100 << 10, kMiB};
  std::size_t n = c.pick_of(kSizes);
  std::string req = "GET /x HTTP/1.1\r\nHost: " + c.t.host_header +
                    "\r\nX-Big: " + std::string(n, 'b') + "\r\n\r\n";
  Reply r = c.send(req, c.quick_deadline());
  // The whole request is measured, not the one header, since the request line and the other
  // headers use the same memory.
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
  // No unit of the session budget is taken, because none of these requests may start a session.
  std::string req = c.request("GET", "/", agent);
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kBrowserRefused), req);
}

void run_long_path(Ctx& c, std::size_t k) {
  static const std::vector<std::size_t> kSizes = {1000, 8000, 20000, 28000, 40000, 100000};
  std::size_t n = c.pick_of(kSizes);
  bool exec = c.pick(0, 1) == 1;
  // In the first form the long text stands where an identifier belongs, so a served request ends
  // as not found and not as an invalid command.
  std::string path = exec ? "/EXEC/1/" + std::string(n, 'A') : "/" + std::string(n, 'a');
  std::string req = c.request("GET", path, kGecko);
  Outcomes allowed = header_size_outcomes(req.size());
  // Swaps only the served outcome. For an oversized request the set holds refusals alone and is
  // left as it is.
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
  // The track is put into the paths as text before the request, so entries that reach the session
  // ask for its current page.
  const std::string t = std::to_string(c.own.track);
  constexpr Outcomes kErr = any_of(Outcome::kNotFound, Outcome::kInvalidCommand);
  // Cases that allow both sets are spellings that the server may or may not take for the session's
  // own path.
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
  // A page means that the request ran and moved the count by one; after other answers it must be
  // unchanged. must_find is false because a mangled path may rightly find no session.
  follow(c, k, r, classify(r) == Outcome::kPage ? c.own.track + 1 : c.own.track, req, false);
}

// Identifiers of every length 0..64 in random case, and near misses of the
// tool's own: none may find a session.
void run_identifiers(Ctx& c, std::size_t k) {
  // Kept between calls on the same thread, so successive random tries walk through the lengths 0
  // to 64 and then begin again.
  static thread_local int length = 0;
  std::string id;
  int form = c.pick(0, 5);
  // Forms 2 to 5, two thirds of the draws, are random text. Forms 0 and 1 need the own session and
  // fall back to random text when none can be had.
  if (form >= 2 || !ensure_session(c)) {
    for (int i = 0; i < length; ++i) {
      // 22 characters: ten digits, and the letters in both cases.
      id += "0123456789abcdefABCDEF"[c.pick(0, 21)];
    }
    length = (length + 1) % 65;
  } else {
    id = c.own.id;
    // Own identifiers have 24 digits, as redirect_id() accepts no other length.
    auto at = static_cast<std::size_t>(c.pick(0, 23));
    if (form == 0) {
      id.erase(at, 1);  // one digit short
    } else {
      // A "0" becomes "1" and any other digit becomes "0", so the result differs from the own
      // identifier in every case.
      id[at] = id[at] == '0' ? '1' : '0';  // one digit different
      if (c.pick(0, 1) == 1) id += "0";    // or one too many
    }
  }
  std::string req = c.request(c.pick(0, 1) ? "GET" : "POST", "/EXEC/1/" + id, kGecko,
                              "IWEDIT1=1&IW_Action=IWBUTTON1");
  Reply r = c.send(req, c.quick_deadline());
  // No follow() or resync() is needed: the own session is not addressed, so its count stays.
  c.note(k, r, bit(Outcome::kNotFound), req);
}

void run_own_id_case(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  std::string id = c.own.id;
  for (char& ch : id) {
    // Only the letters can change, each with an even chance: "3FA0" may go out as "3fA0" and must
    // still find the session.
    if (ch >= 'A' && ch <= 'F' && c.pick(0, 1) == 1) ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string req = c.request("GET", "/EXEC/" + std::to_string(c.own.track) + "/" + id, kGecko);
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kPage), req);
  // The page is compared with c.own.id as the server first gave it, whatever case the request
  // used.
  follow(c, k, r, c.own.track + 1, req);
}

std::string hex_text(int v) {
  char text[16];
  // Upper case without a prefix: 26 gives "1A". The cast matches the unsigned argument that %X
  // requires.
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
  // With t = 26, "%2026", "+26", "000026", "$1A", "0x1A" and "X1A" all read as 26 and are served,
  // while "26.0", "26%20" and "26x" do not read as a number. The entries around 2147483648 lie
  // just outside a signed 32-bit range.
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
  // A press and a plain GET are held to the same rule, so either may carry the track.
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
  // The list mixes a supported browser other than the session's own, unsupported ones and no agent
  // at all; each must be answered as a changed browser.
  static const std::vector<std::string> kAgents = {
      std::string(kIE6),
      "Opera/9.80 (Windows NT 6.1) Presto/2.12 Version/12.16",
      "",
      "curl/8.0",
      "Mozilla/5.0 Gecko Opera",
      "Mozilla/2.0 (compatible; MSIE 3.02)"};
  const std::string& agent = c.pick_of(kAgents);
  int t = c.own.track;
  // Sent with the current track, so that the agent is the only reason to refuse it.
  std::string req = c.request("POST", own_path(c), agent, press_body("1", "2", "", 1));
  Reply r = c.send(req, c.quick_deadline());
  c.note(k, r, bit(Outcome::kBrowserChanged), req);
  // Uses the same track again: had the refused press moved the count, this request would get the
  // resync page in place of a page.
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
  // Noted before the presses, since the later check needs the count from which they all started.
  int t = c.own.track;
  std::string req = c.request("POST", own_path(c), kGecko, press_body("6", "7", "", 3));
  std::vector<Reply> replies(static_cast<std::size_t>(n));
  {
    // The block's end joins every thread, so all replies are finished before they are read.
    std::vector<std::jthread> threads;
    for (auto& r : replies) {
      // The threads only read c.t and req, and each writes a Reply of its own. The tallies in c
      // have no lock and are filled in after the join.
      threads.emplace_back([&c, &r, &req, deadline = c.quick_deadline()] {
        Plan p;
        p.data = req;
        r = talk(c.t, std::move(p), deadline);
      });
    }
  }
  int served = 0;
  for (const Reply& r : replies) {
    // A busy session is answered with the not-found page, so kNotFound does not mean here that the
    // session is lost. note() stands first so that every reply is counted, served or not.
    if (c.note(k, r, any_of(Outcome::kPage, Outcome::kResync, Outcome::kNotFound), req) &&
        classify(r) == Outcome::kPage) {
      ++served;
    }
  }
  if (served != 1) c.flag(k, std::to_string(served) + " of " + std::to_string(n) + " served", req);
  // One served press moves the count by exactly one, however many were sent.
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
  // "%%41" must show "%A", and "+%2B+x" must show " + x", since a plus stands for a blank. Entries
  // without a value are checked only for being served.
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
    // "%" stands twice in the literal, and the zero byte once inside it and once as its end at
    // index 13, so both are drawn twice as often as the others.
    for (int i = 0; i < n; ++i) body += "%%&=+0aF\xff\x00zIW"[c.pick(0, 13)];
  } else {
    const Case& cs = c.pick_of(kCases);
    body = cs.body;
    field1 = cs.field1;
  }
  std::string req = c.request("POST", own_path(c), kGecko, body);
  Reply r = c.send(req, c.quick_deadline());
  // The field is looked at only when a page came and the case names a text; random bodies are
  // judged by the page alone.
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
  // IWEDIT1 is given twice and IWEDIT3 is empty, so repeated and blank fields are tried together
  // with every action.
  std::string body = "IWEDIT1=4&IWEDIT2=5&IWEDIT1=6&IWEDIT3=&" + c.pick_of(kActions);
  std::string req = c.request("POST", own_path(c), kGecko, body);
  Reply r = c.send(req, c.quick_deadline());
  // Even an action that names no button must bring a page and move the count, like an ordinary
  // press.
  c.note(k, r, bit(Outcome::kPage), req);
  follow(c, k, r, c.own.track + 1, req);
}

// Operand texts far longer than any number: slow conversions would show.
void run_huge_fields(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  auto n = static_cast<std::size_t>(c.pick(10000, 300000));
  // Some texts are small values in a long disguise: with n = 3 the third is "1000E-3", which is 1,
  // and the last is "00012". Others have no value at all, or one beyond the range of a double.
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
  // Both operands come from the same list. Two of the longest make about 600 KB, which stays below
  // the listener's 1 MiB, so the size is no reason to refuse.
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
  // The 8 is the length of "IWEDIT1=". With the tail taken off as well, the body comes to exactly
  // 1,048,576 bytes, or 1,048,577 when over is set.
  std::string body = "IWEDIT1=" + std::string(kBodyBound - 8 - tail.size() + (over ? 1 : 0), '7');
  body += tail;
  std::string req = c.request("POST", own_path(c), kGecko, body);
  Plan p;
  p.data = req;
  p.shut_write = true;
  // Moving a megabyte gets 20 s in place of the usual ten.
  Reply r = talk(c.t, std::move(p), Clock::now() + kBulkLimit);
  c.note(k, r, bit(over ? Outcome::kTooLarge : Outcome::kPage), req,
         "a body of " + std::to_string(body.size()) + " bytes");
  // A refused body must leave the count where it was; the one that just fits is an ordinary served
  // press.
  follow(c, k, r, over ? c.own.track : c.own.track + 1, req);
}

// Announced lengths over the bound: refused, the session left alone. The
// body itself may or may not follow; the listener may wait to read it
// before answering, so one that never comes ends with the half-close.
void run_body_over_length(Ctx& c, std::size_t k) {
  if (!ensure_session(c)) return;
  // The last three are 2^63 - 1, 2^64 - 1 and 2^64; the final one no longer fits into 64 bits.
  static const std::vector<std::string> kLengths = {
      std::to_string(kBodyBound + 1), std::to_string(4 * kMiB), "1000000000000",
      "9223372036854775807",          "18446744073709551615",   "18446744073709551616"};
  const std::string& length = c.pick_of(kLengths);
  // Written out by hand, because c.request() has no parameter for a length that differs from the
  // body's.
  std::string head = "POST " + own_path(c) + " HTTP/1.1\r\nHost: " + c.t.host_header +
                     "\r\nUser-Agent: " + std::string(kGecko) + "\r\nContent-Length: " + length +
                     "\r\n\r\n";
  Plan p;
  p.data = head;
  std::size_t left = c.pick(0, 1) == 1 ? 2 * kMiB : 0;  // then stream some of it
  // left is captured by copy: the lambda counts down its own, in 32 pieces of 64 KiB for 2 MiB,
  // while the outer one still tells the report below whether a body was sent.
  p.more = [left](std::string& out) mutable {
    if (left == 0) return false;
    std::size_t n = std::min<std::size_t>(left, 65536);
    out.assign(n, 'a');
    left -= n;
    return true;
  };
  p.shut_write = true;
  // After the half-close the wait is at most one second, not the rest of the 20 s.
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
  // Yields full chunks while left is above 0, then the closing chunk once, then nothing. ended is
  // needed because left stays 0 after the closing chunk and could not tell the two states apart.
  p.more = [left = total, ended = false](std::string& out) mutable {
    if (ended) return false;
    if (left == 0) {
      out = "0\r\n\r\n";
      ended = true;
      return true;
    }
    std::size_t n = std::min<std::size_t>(left, 65536);
    char size[32];
    // Chunk sizes are written in hexadecimal: 65536 bytes are announced as "10000".
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out = size;
    out.append(n, 'a');
    out += "\r\n";
    left -= n;
    return true;
  };
  // Nothing is half-closed here. If the server closes in the middle, a failed send() makes talk()
  // stop asking for chunks and wait for an answer or the end.
  Reply r = talk(c.t, std::move(p), Clock::now() + kBulkLimit);
  c.note(k, r, allowed, head, std::to_string(total) + " bytes in chunks");
  resync(c, k, c.own.track);
}

void run_chunked_over(Ctx& c, std::size_t k) {
  // 1.5 MiB is over the body bound but far below the 16 MiB at which the listener stops reading,
  // so a proper refusal can still arrive.
  run_body_over_chunked(c, k, kBodyBound + kMiB / 2, any_of(Outcome::kTooLarge, Outcome::kDropped));
}

// The listener reads a refused chunked body to 16 MiB, then drops it.
void run_chunked_endless(Ctx& c, std::size_t k) {
  // 4 MiB more than the listener reads, so no answer page is accepted, only the drop.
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
  // The same bytes follow every header: a chunked "hello", then a second request for an identifier
  // of 24 letters A. Should the server take that part for a request of its own, its not-found page
  // would not be among the outcomes named below.
  std::string req = "POST /x HTTP/1.1\r\nHost: " + c.t.host_header + "\r\n" + h +
                    "\r\n5\r\nhello\r\n0\r\n\r\nGET /EXEC/1/" + std::string(24, 'A') +
                    " HTTP/1.1\r\nHost: " + c.t.host_header + "\r\n\r\n";
  // A length of 100 is never filled by what is sent, so the server may wait; the one-second
  // deadline bounds that.
  Reply r = c.send(req, c.eof_deadline());
  c.note(k, r,
         any_of(Outcome::kInvalidCommand, Outcome::kTooLarge, Outcome::kStatus4xx,
                Outcome::kStatus5xx, Outcome::kDropped) |
             kMayBeCut,
         req);
}

void run_bad_chunks(Ctx& c, std::size_t k) {
  // Sizes are hexadecimal, so the last entry announces 1 MiB and sends only a few bytes of it. The
  // empty entry and "0" with a single line end stop before the body is finished.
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
  // For the bodies that stop early the half-close is the only sign that nothing more comes.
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
  // Starting at true for the big case makes more() report at once that nothing is left: the
  // announced 3 MiB never go out, and the refusal must come from the header alone.
  bool body_sent = big;
  // The reference stays valid, as talk() returns before body_sent goes out of scope. "IWEDIT1=1"
  // has the 9 bytes that the small header announces.
  p.more = [&body_sent](std::string& out) {
    if (body_sent) return false;
    body_sent = true;
    out = "IWEDIT1=1";
    return true;
  };
  // The small body does not wait for permission. A "100 Continue" that does arrive is skipped by
  // ReplyReader, so r holds the final answer.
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
  // A quarter of the tries, and all of them once the budget is spent, use an agent that must be
  // refused. The order matters: the budget is touched only when a session is really to be started.
  if (c.pick(0, 3) == 0 || !take_session_budget(c)) {
    std::string req = c.request("GET", "/?x=1", c.pick(0, 1) ? "Opera/9.80" : "");
    Reply r = c.send(req, c.quick_deadline());
    c.note(k, r, bit(Outcome::kBrowserRefused), req);
    return;
  }
  const std::string& host = c.pick_of(kHosts);
  const std::string& query = c.pick_of(kQueries);
  // Written out by hand, because c.request() puts in the target's own host. An empty host leaves
  // the header out altogether.
  std::string req = "GET /" + query + " HTTP/1.1\r\n" +
                    (host.empty() ? "" : "Host: " + host + "\r\n") +
                    "User-Agent: " + std::string(kGecko) + "\r\n\r\n";
  Reply r = c.send(req, c.quick_deadline());
  // The redirect carries the query, so a long one makes a long answer: it
  // may be refused, but it must be answered.
  Outcomes allowed = bit(Outcome::kRedirect);
  // The query of 4001 bytes must still be redirected; from 8001 bytes on a refusal is accepted as
  // well.
  if (query.size() > 4096) allowed |= any_of(Outcome::kTooLarge, Outcome::kOtherError) | kAnyStatus;
  // Only a redirect has a location to check, so an accepted refusal of a long query ends the try
  // here.
  if (!c.note(k, r, allowed, req, "a query of " + std::to_string(query.size()) + " bytes") ||
      classify(r) != Outcome::kRedirect) {
    return;
  }
  std::optional<std::string_view> loc = header_value(r.head, "location");
  std::optional<std::string> id = redirect_id(r);
  // The query may travel percent-encoded where a URL cannot hold its bytes;
  // whether a bare "?" or a fragment travels on is left open.
  std::string q = query.substr(0, query.find('#'));
  // Called only once an identifier has been found, which implies a location, so both may be
  // dereferenced. The 32 skips "/EXEC/0/" and the 24 digits; the rest is compared decoded, so
  // "%3Cscript%3E" matches "<script>".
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

double seconds_left(const Ctx& c) {
  // Negative once the run's end has passed, which makes the callers return without a try.
  return std::chrono::duration<double>(c.end - Clock::now()).count();
}

void run_slowloris(Ctx& c, std::size_t k) {
  // Between 2 and 12 s, cut to what is left of the run; with less than a second left the try is
  // skipped.
  double secs = std::min(seconds_left(c), 2.0 + c.pick(0, 10));
  if (secs < 1) return;
  std::string req = c.request("GET", "/x", kGecko, {}, "Accept: text/html\r\nX-Slow: 1\r\n");
  // A request of 200 bytes over 4 s goes out as one byte every 20 ms. The deadline adds ten
  // seconds to the sending time for the answer.
  Reply r = talk(c.t, trickle(req, secs), Clock::now() + in_seconds(secs) + kQuickLimit);
  c.note(k, r, bit(Outcome::kInvalidCommand), req);
}

void run_slow_post(Ctx& c, std::size_t k) {
  double secs = std::min(seconds_left(c), 2.0 + c.pick(0, 10));
  if (secs < 1) return;
  std::string body = press_body("12345", "678", "", 1) + std::string(200, 'p');
  // The identifier has the right form but belongs to no session, so a body that was read to its
  // end is answered with not found.
  std::string req = c.request("POST", "/EXEC/1/" + std::string(24, 'B'), kGecko, body);
  // The header at once, then the body a byte at a time.
  Plan p = trickle(body, secs);
  p.unpaced = req.size() - body.size();
  p.data = req;
  Reply r = talk(c.t, std::move(p), Clock::now() + in_seconds(secs) + kQuickLimit);
  c.note(k, r, bit(Outcome::kNotFound), req);
}

void run_stall(Ctx& c, std::size_t k, bool in_body) {
  // The wait may last the full 45 s, so a stall is not begun when the run would end before it.
  if (seconds_left(c) < std::chrono::duration<double>(kStallLimit).count()) return;
  std::string req =
      c.request("POST", "/EXEC/1/" + std::string(24, 'C'), kGecko, press_body("1", "2", "", 1));
  // The 4 steps over the blank line, so header_end is where the body begins.
  std::size_t header_end = req.find("\r\n\r\n") + 4;
  std::string part = in_body ? req.substr(0, header_end + 10) : req.substr(0, header_end / 2);
  // No half-close is set: the connection stays open and silent, and only the server can end it
  // before the deadline.
  Plan p;
  p.data = part;
  Reply r = talk(c.t, std::move(p), Clock::now() + kStallLimit);
  if (c.note(k, r, any_of(Outcome::kDropped, Outcome::kStatus4xx, Outcome::kStatus5xx), part,
             "a stalled request must be dropped by the server's idle timeout")) {
    KindStats& s = c.stats[k];
    // r.seconds runs from the connect to the end of the exchange, so the two figures show the span
    // within which the server gave up. Unexpected answers do not enter them.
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
  // Leaves 5 s beyond the trickle for the answer before the run ends.
  if (seconds_left(c) < secs + 5) return;
  std::string req = c.request("GET", "/x", "", {}, "X-Slow-Long: 1\r\n");
  Reply r = talk(c.t, trickle(req, secs), Clock::now() + in_seconds(secs) + kQuickLimit);
  // Only a connection that the server gave up on enters the drop times; a request that was held
  // and answered in full is merely counted.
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
  // The time is checked first, so that no session is started for a try that will not take place.
  if (secs < 1 || !ensure_session(c)) return;
  std::string req =
      c.request("POST", own_path(c), kGecko, press_body(std::string(100000, '7'), "1", "", 1));
  int t = c.own.track;
  auto started = Clock::now();
  auto deadline = started + in_seconds(secs);
  // Asks for a receive buffer of 2048 bytes, so the server can send only a little ahead of what is
  // read here.
  int fd = connect_to(c.t, deadline, 2048);
  Reply r;
  r.connected = fd >= 0;
  if (fd >= 0) {
    ReplyReader reader(r, false);
    std::size_t sent = 0;
    // Sends and reads by itself, since talk() would take the answer as fast as it comes.
    while (sent < req.size() && Clock::now() < deadline) {
      ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      } else {
        pollfd p{fd, POLLOUT, 0};
        // Waits up to 100 ms for room in the socket and then looks at the deadline again.
        poll(&p, 1, 100);
      }
    }
    // One buffer is read every 20 ms: 64 bytes give about 3 KB/s and 4096 bytes about 200 KB/s.
    std::vector<char> buf(static_cast<std::size_t>(c.pick(64, 4096)));
    while (!r.complete && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      // Must not block, or a silent server could hold the loop beyond its deadline.
      ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        reader.add(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        reader.finish();
        break;
      }
    }
    // Tells a client that ran out of time from a server that closed too early; note() accepts the
    // first, but not the second.
    r.closed_by_us = !r.complete && Clock::now() >= deadline;
    close(fd);
    r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  }
  c.note(k, r, any_of(Outcome::kPage, Outcome::kClosedByUs), req);
  // Served whether or not the answer was read to its end.
  resync(c, k, t + 1);
}

// Gives own_session a function for its row in the table; its figures come from ensure_session(),
// which finds the row by name.
void run_counted_only(Ctx&, std::size_t) {}

}  // namespace

// --- The table -----------------------------------------------------------------

const std::vector<Kind> kKinds = {
    {.name = "own_session",
     .what = "the tool's own session starts (counted, not drawn)",
     .run = run_counted_only},
    {.name = "connect_drop",
     .what = "connect, then close at once (half of them with a reset)",
     .weight = 10,
     .run = run_connect_drop},
    {.name = "idle_burst",
     .what = "50..150 idle connections at once, held up to 2 s",
     .weight = 1,
     .min_gap = 5000ms,
     .run = run_idle_burst},
    {.name = "half_then_close",
     .what = "a press cut short, then close (session must be untouched)",
     .weight = 10,
     .run = run_half_then_close},
    {.name = "half_then_eof",
     .what = "a press cut short, then half-close",
     .weight = 10,
     .run = run_half_then_eof},
    {.name = "garbage",
     .what = "1..4096 random bytes and a blank line",
     .weight = 10,
     .run = run_garbage},
    {.name = "mutated",
     .what = "a press with 1..8 bytes flipped, inserted or deleted",
     .weight = 10,
     .run = run_mutated},
    {.name = "foreign_protocol",
     .what = "HTTP/0.9, the HTTP/2 preface, TLS and SSH greetings",
     .weight = 10,
     .run = run_foreign_protocol},
    {.name = "bad_version", .what = "odd HTTP versions", .weight = 5, .run = run_bad_version},
    {.name = "methods",
     .what = "other methods, lower case, a 4000-byte method",
     .weight = 5,
     .run = run_methods},
    {.name = "odd_request_lines",
     .what = "absolute form, CONNECT, no Host, bare LF, pipelining",
     .weight = 5,
     .run = run_odd_request_lines},
    {.name = "bad_headers",
     .what = "NUL, no colon, folding, 8-bit, second Host, upgrades",
     .weight = 5,
     .run = run_bad_headers},
    {.name = "many_headers", .what = "100..50000 headers", .weight = 3, .run = run_many_headers},
    {.name = "big_header",
     .what = "one header of 8 KiB..1 MiB",
     .weight = 3,
     .run = run_big_header},
    {.name = "long_agent",
     .what = "unsupported and 20 KB User-Agents at session start",
     .weight = 5,
     .run = run_long_agent},
    {.name = "long_path", .what = "paths of 1000..100000 bytes", .weight = 3, .run = run_long_path},
    {.name = "bad_paths",
     .what = "/EXEC/, /EXEC/x/, /EXEC/-1/ID, %-encoded, .., NUL, 8-bit",
     .weight = 10,
     .run = run_bad_paths},
    {.name = "identifiers",
     .what = "identifiers of length 0..64 in random case, near misses",
     .weight = 10,
     .run = run_identifiers},
    {.name = "own_id_case",
     .what = "the own identifier in random case (must be served)",
     .weight = 5,
     .run = run_own_id_case},
    {.name = "wrong_track",
     .what = "stale, future, huge, signed, hex and unreadable tracks",
     .weight = 10,
     .run = run_wrong_track},
    {.name = "wrong_browser",
     .what = "the own session under another User-Agent, then the right one",
     .weight = 5,
     .run = run_wrong_browser},
    {.name = "concurrent",
     .what = "2..4 presses on one session at once (exactly one served)",
     .weight = 5,
     .run = run_concurrent},
    {.name = "bad_percent",
     .what = "form bodies with broken percent-encoding",
     .weight = 10,
     .run = run_bad_percent},
    {.name = "bad_action",
     .what = "unknown, repeated, empty and long IW_Action",
     .weight = 5,
     .run = run_bad_action},
    {.name = "huge_fields",
     .what = "operands of 10k..300k characters",
     .weight = 2,
     .min_gap = 100ms,
     .run = run_huge_fields},
    {.name = "body_at_bound",
     .what = "a press body of exactly 1 MiB, and of 1 MiB + 1",
     .weight = 1,
     .min_gap = 1000ms,
     .run = run_body_at_bound},
    {.name = "body_over_length",
     .what = "Content-Length over 1 MiB up to 2^64 (session untouched)",
     .weight = 3,
     .min_gap = 200ms,
     .run = run_body_over_length},
    {.name = "chunked_over",
     .what = "a chunked body of 1.5 MiB (session untouched)",
     .weight = 1,
     .min_gap = 1000ms,
     .run = run_chunked_over},
    {.name = "chunked_endless",
     .what = "a chunked body of 20 MiB (cut off)",
     .weight = 1,
     .min_gap = 3000ms,
     .run = run_chunked_endless},
    {.name = "bad_length",
     .what = "unreadable, repeated, conflicting lengths; smuggling",
     .weight = 5,
     .run = run_bad_length},
    {.name = "bad_chunks",
     .what = "broken chunk sizes, extensions, trailers",
     .weight = 5,
     .run = run_bad_chunks},
    {.name = "expect_continue",
     .what = "Expect: 100-continue, small and over the bound",
     .weight = 3,
     .run = run_expect_continue},
    {.name = "start_session",
     .what = "session starts: odd Host, long and broken queries",
     .weight = 3,
     .run = run_start_session},
    {.name = "slowloris",
     .what = "a header trickled a byte at a time over 2..12 s",
     .slow = true,
     .weight = 10,
     .run = run_slowloris},
    {.name = "slow_post",
     .what = "a body trickled a byte at a time over 2..12 s",
     .slow = true,
     .weight = 10,
     .run = run_slow_post},
    {.name = "slow_reader",
     .what = "a 200 KB answer read slowly through a small window",
     .slow = true,
     .weight = 3,
     .run = run_slow_reader},
    {.name = "stall_header",
     .what = "half a header, then silence (must be dropped)",
     .slow = true,
     .weight = 2,
     .run = run_stall_header},
    {.name = "stall_body",
     .what = "the header and 10 body bytes, then silence (must be dropped)",
     .slow = true,
     .weight = 2,
     .run = run_stall_body},
    {.name = "trickle_long",
     .what = "a header trickled over 40 s (held or dropped: reported)",
     .slow = true,
     .weight = 1,
     .run = run_trickle_long},
};

// The result is also the index into each thread's stats, which has one entry per row. A name that
// is not in the table throws, so a misspelt one shows at its first use and does not count towards
// another kind.
std::size_t kind_index(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].name == name) return i;
  }
  throw std::logic_error("no kind " + std::string(name));
}

}  // namespace quorvia::loadtest
