#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/http/http_daemon.h"
#include "web/http/plain_exchange.h"

namespace quorvia::web {

// One thread of the listener with a daemon of its own. It waits on its
// group's listening socket exclusively beside the group's other threads (the
// kernel wakes one idle thread per connection, never all), accepts one
// connection at a wake and serves it on its own daemon, so a connection is
// served where it was accepted. A connection whose request's head has not
// all arrived waits in the thread's lobby, costing the daemon nothing (no
// buffers), until it has, or until the first byte's timeout (while it has
// sent nothing) or the connection timeout (since its last bytes) ends it.
// A request that has all arrived and reads the same to any parser (a plain
// request) is answered by the thread itself when connections are not kept:
// read once, one write of head and body, closed; the daemon's calls that do
// nothing for such a connection are spared.
class ListenerWorker {
 public:
  // Throws std::system_error when the daemon or the thread's wait set
  // cannot be made.
  ListenerWorker(int listen_fd, const RequestHandler& handler, const ListenerLimits& limits,
                 int port, ConnectionCounts& counts, ConnectionRoster& roster,
                 ConnectionBook& book);
  ~ListenerWorker();
  ListenerWorker(const ListenerWorker&) = delete;
  ListenerWorker& operator=(const ListenerWorker&) = delete;

  // Starts the thread; throws std::system_error when it cannot.
  void start();
  // Makes the thread let go of the listening socket; it goes on serving the
  // connections it has.
  void quiesce() noexcept;
  // Waits until the thread has let go of the listening socket.
  void wait_quiesced() noexcept;
  // Ends the thread. Its daemon, with what connections are left, ends with
  // the worker.
  void finish() noexcept;

 private:
  enum Phase : int { kServing, kQuiescing, kStopping };
  void run() noexcept;
  // Accepts one queued connection, if any; false when the system is out of
  // descriptors or memory for it.
  bool accept_one() noexcept;
  // Whether a new connection from `key` may have a place, a waiting or idle
  // one making way for it where needed.
  bool admit(const AddressKey& key) noexcept;
  struct Lobby {
    TrackedConnection* head = nullptr;  // oldest first, by TrackedConnection::heard
    TrackedConnection* tail = nullptr;
  };
  // Holds a connection whose head is not whole yet; false when it cannot.
  bool enter_lobby(int fd, const sockaddr_storage& address, socklen_t length, const AddressKey& key,
                   bool sending) noexcept;
  void join(Lobby& lobby, TrackedConnection& c) noexcept;
  void leave(TrackedConnection& c) noexcept;  // out of its lobby list
  void leave_lobby(TrackedConnection& c) noexcept;
  void on_lobby_event(TrackedConnection& c, std::uint32_t events) noexcept;
  void hand_over(TrackedConnection& c) noexcept;  // to the daemon
  // What look() saw last, as a plain request the thread may answer itself.
  std::optional<PlainRequest> plain_request() const noexcept;
  // Reads `plain` off `fd`, answers it and closes the connection, or leaves
  // the rest of the answer to be sent as the client takes it.
  void answer_plain(int fd, const AddressKey& key, PlainRequest& plain) noexcept;
  void release(int fd, const AddressKey& key) noexcept;  // closed: its place given back
  // The rest of an answer the client has not taken yet.
  struct Outgoing {
    int fd = -1;
    AddressKey address{};
    std::string rest;
    std::size_t sent = 0;
    std::chrono::steady_clock::time_point heard{};  // its last progress
    Outgoing* prev = nullptr;
    Outgoing* next = nullptr;
  };
  void queue_outgoing(Outgoing& out) noexcept;  // at the back, as the latest to progress
  void unqueue_outgoing(Outgoing& out) noexcept;
  void on_outgoing_event(Outgoing& out, std::uint32_t events) noexcept;
  void close_outgoing(Outgoing& out) noexcept;
  std::string_view date() noexcept;
  void close_lobby(TrackedConnection& c) noexcept;
  // Ends what was picked to make way, and the lobby's connections past the
  // first byte's timeout; returns milliseconds until the next expires, -1
  // for none.
  int end_due() noexcept;
  void wake() const noexcept;

  const int listen_fd_;  // shared with the other threads of its group
  const unsigned max_connections_;
  const unsigned max_per_address_;
  const unsigned leaving_room_;
  const std::chrono::milliseconds first_byte_timeout_;
  const std::chrono::milliseconds connection_timeout_;
  const RequestHandler& handler_;
  const int port_;
  const std::size_t max_body_;
  const bool answers_plain_;  // connections are closed after their answers
  ConnectionCounts& counts_;
  ConnectionRoster& roster_;
  ConnectionBook& book_;
  HttpDaemon daemon_;
  // The thread's alone: connections that have sent nothing, and those that
  // have sent part of a head, each linked through its third link.
  Lobby silent_, sending_;
  std::vector<TrackedConnection*> leaving_;  // kept for its capacity
  // What look() saw of a connection's input, left unread.
  std::array<char, 4096> peeked_{};
  std::size_t peeked_size_ = 0;
  std::string answer_;      // kept for its capacity
  bool daemon_due_ = true;  // the daemon is to run before the next wait
  // Oldest progress first.
  Outgoing* outgoing_head_ = nullptr;
  Outgoing* outgoing_tail_ = nullptr;
  std::time_t date_second_ = 0;
  char date_text_[32] = {};
  std::string_view date_{};
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: the thread is told to look at phase_
  std::atomic<int> phase_{kServing};
  std::atomic<bool> quiesced_{false};
  std::thread thread_;
};

}  // namespace quorvia::web
