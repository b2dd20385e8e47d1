#pragma once

// What quorvia-load and quorvia-hostile share: the loopback-only target, the
// requests and answers of the calculator's pages, and the plumbing of a
// command-line tool. Plain POSIX sockets; nothing else of the project, so the
// tools can face any server on loopback.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::loadtest {

using Clock = std::chrono::steady_clock;

// A browser kind the server supports.
inline constexpr std::string_view kGecko =
    "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
// The error page's message for a session that is gone; it comes with status 200.
inline constexpr std::string_view kNotFoundText = "Session not found. Session may have expired.";
// On the page that answers a request with a stale page count.
inline constexpr std::string_view kResyncText = "You have attempted to post or refresh data";

// --- Running a tool ----------------------------------------------------------

// main's body: run(argc, argv), where an escaping exception is printed as
// "<program>: <what>" and gives exit status 1.
int run_main(std::string_view program, int (*run)(int, char**), int argc, char** argv);

// Runs job(0) .. job(n - 1) each on a thread of its own and waits for all.
// Returns the message of the first job (by index) that threw, empty when none.
std::string run_on_threads(std::size_t n, const std::function<void(std::size_t)>& job);

Clock::duration in_seconds(double seconds);

// --- Addresses ----------------------------------------------------------------

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string host_header;  // "127.0.0.1:8080", "[::1]:8080"
};

// Only loopback: 127.0.0.0/8, ::1 (bare or in brackets) or "localhost" (taken
// as 127.0.0.1); nullopt for any other host, before a socket is opened.
std::optional<Target> loopback_target(const std::string& host, int port);

// A non-blocking TCP socket (close-on-exec, TCP_NODELAY, SO_RCVBUF when
// `receive_buffer` is above 0) with its connect() to `t` under way or done;
// -1 when either failed at once.
int begin_connect(const Target& t, int receive_buffer = 0);

// --- Requests -----------------------------------------------------------------

// Appends an HTTP/1.1 request: the request line, Host, User-Agent unless
// `agent` is empty, `extra` (whole header lines), and for POST alone the form
// content type, Content-Length and `body`.
void append_request(std::string& out, std::string_view method, std::string_view target,
                    std::string_view host_header, std::string_view agent,
                    std::string_view body = {}, std::string_view extra = {});

// A press's form body, the fields as given (already encoded):
// press_body("1", "2", "", 3) is
// "IWEDIT1=1&IWEDIT2=2&IWEDIT3=&IW_Action=IWBUTTON3&IW_ActionParam=".
std::string press_body(std::string_view f1, std::string_view f2, std::string_view f3, int button);

// --- Answers ------------------------------------------------------------------

bool contains(std::string_view hay, std::string_view needle);

// The value of a hex digit of either case, -1 for any other character.
int hex_value(char c);

// The five named references and &#N; / &#xN; below 256 as their byte; any
// other "&" stays as it is: "a&lt;b&#x41;&zz;" is "a<bA&zz;".
std::string html_unescape(std::string_view s);

// The value of the input named `name` (e.g. "IWEDIT3"), unescaped: empty when
// the tag has no value, nullopt when the page has no such input.
std::optional<std::string> field_value(std::string_view page, std::string_view name);

// The track that the page posts to ("/EXEC/<track>/<id>"), if it names one.
std::optional<int> page_track(std::string_view page, std::string_view id);

// The value of header `name` (lower case, matched ignoring case) in `head`,
// the status line and header lines without the blank line; leading blanks
// trimmed, the first such line if several.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name);

// The leading number of the Content-Length header, nullopt without a readable one.
std::optional<std::size_t> content_length(std::string_view head);

}  // namespace quorvia::loadtest
