/*
 * Runs one client connection to the server in a single poll loop. talk() connects through
 * connect_to(), then sends the plan's bytes and feeds whatever arrives to a ReplyReader, which
 * splits it into head and body and marks the shared Reply complete. The ways out of the loop leave
 * different flags in that Reply, by which callers tell a whole answer, an early close and a
 * timeout apart.
 */
#include "tools/loadtest/hostile_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace quorvia::loadtest {
namespace {

constexpr std::size_t kMaxAnswer = std::size_t{16} << 20;

void set_linger_reset(int fd) {
  // Linger switched on with a time of zero makes close() drop unsent data and send a reset in
  // place of an orderly end.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

int connect_to(const Target& t, Clock::time_point deadline, int receive_buffer) {
  int fd = begin_connect(t, receive_buffer);
  if (fd < 0) return -1;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    // Worked out anew on each pass, so signals do not stretch the deadline; one already past gives
    // a poll of 0 ms.
    int r = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    if (r <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
}

void ReplyReader::add(const char* data, std::size_t n) {
  // With 10 bytes of room left a chunk of 100 is cut to 10, and with none left n becomes 0.
  if (in_.size() + n > kMaxAnswer) n = kMaxAnswer - std::min(kMaxAnswer, in_.size());
  in_.append(data, n);
  parse();
}

void ReplyReader::finish() {
  // With a Content-Length, a body cut short by the close stays incomplete.
  if (r_.head_done && !r_.complete && !length_) r_.complete = true;
  // Bytes that never formed a whole header are kept as the head, so that reports can show them.
  if (!r_.head_done) r_.head = in_;
}

void ReplyReader::parse() {
  while (!r_.head_done) {
    std::size_t e = in_.find("\r\n\r\n");
    if (e == std::string::npos) return;
    std::string head = in_.substr(0, e);
    int status = 0;
    if (head.starts_with("HTTP/") && head.size() >= 12) {
      // The digits stand at offsets 9 to 11: "HTTP/1.1 404" is exactly 12 characters long. Shorter
      // or foreign heads keep status 0.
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
    // An answer to HEAD may announce a length without sending that body, so it is whole once its
    // header is.
    if (head_request_) length_ = 0;
  }
  r_.body = in_;
  if (length_ && r_.body.size() >= *length_) {
    r_.body.resize(*length_);
    r_.complete = true;
  }
}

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
    // Also true on the first pass when data is empty, so a plan with nothing to send reaches its
    // close or half-close at once.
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
    // POLLOUT is asked for only when a piece is due; otherwise a writable socket would wake poll()
    // at once and the loop would spin through the gap.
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
      // The first unpaced bytes go at full speed, then one piece per gap: with unpaced 200 and
      // piece 1, nothing beyond byte 200 leaves early.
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

Plan trickle(std::string bytes, double seconds, std::size_t piece) {
  Plan p;
  // 100 bytes over 2 s in pieces of 1 give 100 pieces with gaps of 20 ms. The minimum of 1 covers
  // text shorter than a piece; piece itself must not be 0.
  std::size_t pieces = std::max<std::size_t>(1, bytes.size() / piece);
  p.gap = std::chrono::milliseconds(
      static_cast<long long>(seconds * 1000 / static_cast<double>(pieces)));
  p.piece = piece;
  p.data = std::move(bytes);
  return p;
}

}  // namespace quorvia::loadtest
