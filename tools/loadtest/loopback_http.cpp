/*
 * Gives a load-testing tool the pieces of a small HTTP/1.1 client that connects to loopback
 * addresses. A host and port become a checked socket address, which then feeds a non-blocking
 * connect; request text is appended to a caller's buffer, and answers are picked apart by plain
 * string searches rather than a full HTTP or HTML parser. The functions keep no state between
 * calls, so sending, receiving and waiting on sockets stay with the caller. Two further helpers
 * turn exceptions into an exit code or an error string.
 */
#include "tools/loadtest/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace quorvia::loadtest {

// --- Running a tool ----------------------------------------------------------

int run_main(std::string_view program, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // A string_view need not end in a null byte, so the length is passed as the precision, which
    // printf requires to be an int.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), e.what());
    return 1;
  }
}

// Calls job(0) to job(n-1) at the same time, one thread each, so job must tolerate concurrent
// calls. An empty result means no message was recorded; otherwise the message with the lowest
// index is returned, which need not be the earliest failure.
std::string run_on_threads(std::size_t n, const std::function<void(std::size_t)>& job) {
  std::vector<std::string> errors(n);
  {
    // The inner scope matters: leaving it destroys the jthreads, which joins them, so errors is
    // complete before it is read below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own slot, so no lock is needed.
      threads.emplace_back([&, i] {
        try {
          job(i);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
  }
  for (const auto& e : errors) {
    if (!e.empty()) return e;
  }
  return {};
}

Clock::duration in_seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// --- Addresses ----------------------------------------------------------------

std::optional<Target> loopback_target(const std::string& host, int port) {
  Target t;
  auto p = static_cast<std::uint16_t>(port);
  // Mapping the name to a literal here avoids a resolver lookup; other host names fail both
  // inet_pton calls and give nullopt.
  std::string bare = host == "localhost" ? "127.0.0.1" : host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
    auto* sa = reinterpret_cast<sockaddr_in*>(&t.addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(p);
    sa->sin_addr = v4;
    t.len = sizeof(sockaddr_in);
    t.host_header = bare + ":" + std::to_string(port);
  } else if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&t.addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(p);
    sa->sin6_addr = v6;
    t.len = sizeof(sockaddr_in6);
    // The brackets stripped above go back on, since an IPv6 Host value needs them to set the port
    // apart, as in [::1]:8080.
    t.host_header = "[" + bare + "]:" + std::to_string(port);
  } else {
    return std::nullopt;
  }
  return t;
}

// Returns a descriptor the caller must close, or -1. The connection may still be in progress, so
// the caller has to wait until the socket is writable and check SO_ERROR before relying on it.
int begin_connect(const Target& t, int receive_buffer) {
  int fd = socket(t.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    // Set before connect because TCP settles window scaling during the handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// --- Requests -----------------------------------------------------------------

void append_request(std::string& out, std::string_view method, std::string_view target,
                    std::string_view host_header, std::string_view agent, std::string_view body,
                    std::string_view extra) {
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: ";
  out += host_header;
  out += "\r\n";
  if (!agent.empty()) {
    out += "User-Agent: ";
    out += agent;
    out += "\r\n";
  }
  // Goes in verbatim, so each header in extra must bring its own CRLF and no blank line may be
  // included.
  out += extra;
  if (method == "POST") {
    out += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  out += "\r\n";
  if (method == "POST") out += body;
}

// The field values are inserted as they are, so they must already be form-encoded. Button 3 yields
// IW_Action=IWBUTTON3.
std::string press_body(std::string_view f1, std::string_view f2, std::string_view f3, int button) {
  return "IWEDIT1=" + std::string(f1) + "&IWEDIT2=" + std::string(f2) +
         "&IWEDIT3=" + std::string(f3) + "&IW_Action=IWBUTTON" + std::to_string(button) +
         "&IW_ActionParam=";
}

// --- Answers ------------------------------------------------------------------

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string html_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    // A bare ampersand, or one whose semicolon is more than 10 characters away, is kept as
    // ordinary text.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    int code = -1;
    if (ref == "amp") {
      code = '&';
    } else if (ref == "lt") {
      code = '<';
    } else if (ref == "gt") {
      code = '>';
    } else if (ref == "quot") {
      code = '"';
    } else if (ref == "apos") {
      code = '\'';
    } else if (ref.size() > 1 && ref[0] == '#') {
      int base = 10;
      std::string_view digits = ref.substr(1);
      if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
      }
      int v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // Only codes that fit one byte are decoded, and the digits must fill the whole reference:
      // &#x41; parses 41 in base 16 and gives 65, the letter A.
      if (ec == std::errc() && end == digits.data() + digits.size() && v >= 0 && v < 256) code = v;
    }
    if (code < 0) {
      out += s[i];
      continue;
    }
    out += static_cast<char>(code);
    // Jumping to the semicolon keeps decoded output from being decoded again, so &amp;lt; becomes
    // &lt; and not a less-than sign.
    i = semi;
  }
  return out;
}

// Finds the name attribute first, then widens to the enclosing tag, so value may stand before or
// after name. A tag without a value gives an empty string, while a missing field gives nullopt.
std::optional<std::string> field_value(std::string_view page, std::string_view name) {
  std::string needle = "name=\"" + std::string(name) + "\"";
  std::size_t at = page.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t open = page.rfind('<', at);
  std::size_t close = page.find('>', at);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  std::string_view tag = page.substr(open, close - open);
  std::size_t v = tag.find(" value=\"");
  if (v == std::string_view::npos) return std::string();
  v += 8;
  std::size_t end = tag.find('"', v);
  if (end == std::string_view::npos) return std::nullopt;
  return html_unescape(tag.substr(v, end - v));
}

// Looks for /EXEC/, a number, a slash and then id, and returns the number: with id abc,
// /EXEC/12/abc gives 12.
std::optional<int> page_track(std::string_view page, std::string_view id) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = page.find("/EXEC/", from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = at + 6;
    int track = 0;
    auto [end, ec] = std::from_chars(page.data() + p, page.data() + page.size(), track);
    const auto e = static_cast<std::size_t>(end - page.data());
    if (ec == std::errc() && e < page.size() && page[e] == '/' &&
        page.substr(e + 1, id.size()) == id) {
      return track;
    }
    // Resuming just past this marker guarantees progress and lets a later link match.
    from = p;
  }
}

// The name must be given in lower case, as only the header's side is folded. The search starts
// after the first CRLF, which skips the status line. The result points into head and is valid only
// as long as that buffer.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::size_t line = head.find("\r\n");
  while (line != std::string_view::npos) {
    std::size_t start = line + 2;
    std::size_t end = head.find("\r\n", start);
    std::string_view l = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (l.size() > name.size() && l[name.size()] == ':') {
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(l[i])) == name[i];
      }
      if (same) {
        std::string_view v = l.substr(name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return v;
      }
    }
    line = end;
  }
  return std::nullopt;
}

// An absent header and a number that is malformed or too large for size_t both give nullopt, so
// callers cannot tell them apart.
std::optional<std::size_t> content_length(std::string_view head) {
  std::optional<std::string_view> text = header_value(head, "content-length");
  if (!text) return std::nullopt;
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  (void)p;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace quorvia::loadtest
