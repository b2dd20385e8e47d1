#pragma once

// One connection of quorvia-hostile: bytes sent as a plan says (at once,
// trickled, streamed, cut short, half-closed) while whatever comes back is
// read, within a deadline.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "tools/loadtest/loopback_http.h"

namespace quorvia::loadtest {

// What one try got back, and how the exchange ended.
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

// A connected socket, or -1 when the connection failed or the deadline passed.
int connect_to(const Target& t, Clock::time_point deadline, int receive_buffer = 0);

// Watches a reply grow and says when it is whole.
class ReplyReader {
 public:
  explicit ReplyReader(Reply& r, bool head_request) : r_(r), head_request_(head_request) {}

  // Answers longer than 16 MiB are cut off there.
  void add(const char* data, std::size_t n);
  // The peer closed: an answer without a length ends here.
  void finish();

 private:
  void parse();

  Reply& r_;
  bool head_request_;
  std::string in_;
  std::optional<std::size_t> length_;
};

// Runs one exchange: sends as planned while reading whatever comes back,
// until the answer is whole, the peer closes, or the deadline.
Reply talk(const Target& t, Plan plan, Clock::time_point deadline);

// Trickles `bytes` so that they take about `seconds`, one piece at a time.
Plan trickle(std::string bytes, double seconds, std::size_t piece = 1);

}  // namespace quorvia::loadtest
