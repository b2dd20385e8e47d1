#include "web/http/listener_worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "web/http/descriptor_limit.h"

namespace quorvia::web {
namespace {

// Tags of the events in a worker's own epoll set.
constexpr std::uint64_t kListenEvent = 0, kDaemonEvent = 1, kWakeEvent = 2;

// A connection's third link, for the lobby's lists.
constexpr std::size_t kLobbyLink = 2;

enum class Arrived { kNothing, kPart, kEnough };

// What a connection has sent so far, left unread for the daemon or for the
// thread's own answer: enough when its request's head is whole (an empty
// line ends it, LF or CRLF), as long as `bytes` holds, or the end of its
// input or an error. A longer head is the daemon's, whole or not, to take or
// refuse.
template <std::size_t N>
Arrived look(int fd, std::array<char, N>& bytes, std::size_t& seen_size) noexcept {
  seen_size = 0;
  const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Arrived::kNothing : Arrived::kEnough;
  seen_size = static_cast<std::size_t>(n);
  const std::string_view seen(bytes.data(), seen_size);
  if (n == 0 || seen.size() == bytes.size() || seen.find("\n\n") != std::string_view::npos ||
      seen.find("\n\r\n") != std::string_view::npos)
    return Arrived::kEnough;
  return Arrived::kPart;
}

// Tags the epoll data of a connection whose answer is still going out;
// a lobby connection's is its plain pointer.
constexpr std::uint64_t kOutgoingTag = 1;

// The daemon's buffers hold any head that the thread's look can see whole
// with this much room: a plain request reads the same to both.
constexpr std::size_t kPlainMemory = std::size_t{16} * 1024;

// When accept fails for want of descriptors or memory, the connection stays
// queued and the socket stays readable: the thread looks away from it this
// long rather than spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

ListenerWorker::ListenerWorker(int listen_fd, const RequestHandler& handler,
                               const ListenerLimits& limits, int port, ConnectionCounts& counts,
                               ConnectionRoster& roster, ConnectionBook& book)
    : listen_fd_(listen_fd),
      max_connections_(limits.max_connections),
      max_per_address_(limits.max_connections_per_address),
      leaving_room_(leaving_room(limits.threads)),
      first_byte_timeout_(std::min(limits.first_byte_timeout, limits.connection_timeout)),
      connection_timeout_(limits.connection_timeout),
      handler_(handler),
      port_(port),
      max_body_(limits.max_body_bytes),
      answers_plain_(limits.keep_alive.count() == 0 &&
                     limits.connection_memory_bytes >= kPlainMemory),
      counts_(counts),
      roster_(roster),
      book_(book),
      daemon_(handler, limits, port, counts, roster, book) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event listen_event{EPOLLIN | EPOLLEXCLUSIVE, {.u64 = kListenEvent}};
  epoll_event daemon_event{EPOLLIN, {.u64 = kDaemonEvent}};
  epoll_event wake_event{EPOLLIN, {.u64 = kWakeEvent}};
  if (epoll_fd_ < 0 || wake_fd_ < 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, daemon_.epoll_fd(), &daemon_event) != 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake_event) != 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listen_event) != 0) {
    const int error = errno != 0 ? errno : EIO;
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw std::system_error(error, std::system_category(), "epoll");
  }
  book.set_wake_fd(wake_fd_);
}

ListenerWorker::~ListenerWorker() {
  finish();
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void ListenerWorker::start() {
  thread_ = std::thread([this] { run(); });
}

void ListenerWorker::wake() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void ListenerWorker::quiesce() noexcept {
  phase_.store(kQuiescing);
  wake();
}

void ListenerWorker::wait_quiesced() noexcept {
  if (thread_.joinable()) quiesced_.wait(false);
}

void ListenerWorker::finish() noexcept {
  if (!thread_.joinable()) return;
  phase_.store(kStopping);
  wake();
  thread_.join();
}

// Kept to one at a wake: the kernel wakes one idle thread per arriving
// connection, and a thread that took two would serve the second only after
// the first, however long that takes, while the thread woken for it finds
// the queue empty.
bool ListenerWorker::accept_one() noexcept {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // EAGAIN: another thread took it; ECONNABORTED and the like: that one
    // client gave up.
    return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
  }
  const AddressKey key = max_per_address_ > 0
                             ? address_key(reinterpret_cast<sockaddr*>(&address), length)
                             : AddressKey{};
  if (!admit(key)) {
    counts_.refused.fetch_add(1, std::memory_order_relaxed);
    ::close(fd);
    return true;
  }
  const Arrived arrived = look(fd, peeked_, peeked_size_);
  if (arrived != Arrived::kEnough &&
      enter_lobby(fd, address, length, key, arrived == Arrived::kPart))
    return true;
  if (arrived == Arrived::kEnough) {
    if (std::optional<PlainRequest> plain = plain_request()) {
      answer_plain(fd, key, *plain);
      return true;
    }
  }
  daemon_due_ = true;
  daemon_.add_connection(fd, reinterpret_cast<sockaddr*>(&address), length, key);
  return true;
}

// The place is taken first and given back on refusal, so that two threads
// never both take the last one. Past the cap the new connection is admitted
// as soon as another has been picked to leave, before it has closed: up to
// leaving_room_ more are open for that moment, which the descriptor budget
// allows for.
bool ListenerWorker::admit(const AddressKey& key) noexcept {
  const unsigned open = counts_.open.fetch_add(1);
  bool admitted = open < max_connections_ + leaving_room_;
  bool counted = false, made_way = false;
  if (admitted && max_per_address_ > 0) {
    counted = true;
    if (roster_.add_address(key) > max_per_address_) admitted = made_way = roster_.make_way(&key);
  }
  // The address's own making way gives a place back as well.
  if (admitted && open >= max_connections_ && !made_way) admitted = roster_.make_way(nullptr);
  if (!admitted) {
    counts_.open.fetch_sub(1);
    if (counted) roster_.remove_address(key);
  }
  return admitted;
}

bool ListenerWorker::enter_lobby(int fd, const sockaddr_storage& address, socklen_t length,
                                 const AddressKey& key, bool sending) noexcept {
  auto* c = new (std::nothrow) TrackedConnection;
  if (c == nullptr) return false;
  c->fd = fd;
  c->address = key;
  c->peer_length = std::min<socklen_t>(length, sizeof c->peer);
  std::memcpy(&c->peer, &address, c->peer_length);
  // Edge-triggered: bytes that stay unread until the head is whole wake the
  // thread once, not at every wait.
  epoll_event event{EPOLLIN | EPOLLRDHUP | EPOLLET, {.ptr = c}};
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    delete c;
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  book_.add(*c, now);
  c->in_lobby = true;
  c->sending = sending;
  c->heard = now;
  join(sending ? sending_ : silent_, *c);
  // It has no request in flight: stop() need not wait for it.
  counts_.idle.fetch_add(1);
  return true;
}

void ListenerWorker::join(Lobby& lobby, TrackedConnection& c) noexcept {
  append_linked(lobby, c, kLobbyLink);
}

void ListenerWorker::leave(TrackedConnection& c) noexcept {
  detach_linked(c.sending ? sending_ : silent_, c, kLobbyLink);
}

// Out of the lobby, its descriptor out of the thread's wait set.
void ListenerWorker::leave_lobby(TrackedConnection& c) noexcept {
  leave(c);
  c.in_lobby = false;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  counts_.idle.fetch_sub(1);
}

// The end of its input, or an error, is the daemon's to answer as ever.
void ListenerWorker::on_lobby_event(TrackedConnection& c, std::uint32_t events) noexcept {
  peeked_size_ = 0;
  const Arrived arrived = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0
                              ? Arrived::kEnough
                              : look(c.fd, peeked_, peeked_size_);
  if (arrived == Arrived::kEnough) {
    if (std::optional<PlainRequest> plain = plain_request()) {
      leave_lobby(c);
      book_.remove(c);
      const int fd = c.fd;
      const AddressKey key = c.address;
      delete &c;
      answer_plain(fd, key, *plain);
      return;
    }
    hand_over(c);
  } else if (arrived == Arrived::kPart) {
    leave(c);
    c.sending = true;
    c.heard = std::chrono::steady_clock::now();
    join(sending_, c);
  }
}

void ListenerWorker::hand_over(TrackedConnection& c) noexcept {
  leave_lobby(c);
  daemon_due_ = true;
  daemon_.add_connection(c.fd, reinterpret_cast<const sockaddr*>(&c.peer), c.peer_length, c.address,
                         &c);
}

void ListenerWorker::close_lobby(TrackedConnection& c) noexcept {
  leave_lobby(c);
  book_.remove(c);
  release(c.fd, c.address);
  delete &c;
}

int ListenerWorker::end_due() noexcept {
  if (book_.has_leaving()) {
    leaving_.clear();
    book_.take_leaving(leaving_);
    // Counted before any is closed: whoever sees the close sees the count.
    counts_.evicted.fetch_add(leaving_.size(), std::memory_order_relaxed);
    // One the daemon holds reads the end of its input and is closed at the
    // daemon's next run, as when a client leaves.
    for (TrackedConnection* c : leaving_) {
      if (c->in_lobby)
        close_lobby(*c);
      else
        ::shutdown(c->fd, SHUT_RDWR);
    }
    if (!leaving_.empty()) daemon_due_ = true;
  }
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration next = std::chrono::steady_clock::duration::max();
  for (const auto& [lobby, timeout] :
       {std::pair{&silent_, first_byte_timeout_}, std::pair{&sending_, connection_timeout_}}) {
    while (lobby->head != nullptr && now - lobby->head->heard >= timeout) close_lobby(*lobby->head);
    if (lobby->head != nullptr) next = std::min(next, lobby->head->heard + timeout - now);
  }
  while (outgoing_head_ != nullptr && now - outgoing_head_->heard >= connection_timeout_)
    close_outgoing(*outgoing_head_);
  if (outgoing_head_ != nullptr)
    next = std::min(next, outgoing_head_->heard + connection_timeout_ - now);
  if (next == std::chrono::steady_clock::duration::max()) return -1;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next).count()) + 1;
}

std::optional<PlainRequest> ListenerWorker::plain_request() const noexcept {
  if (!answers_plain_ || peeked_size_ == 0 || peeked_size_ == peeked_.size()) return std::nullopt;
  return parse_plain_request(std::string_view(peeked_.data(), peeked_size_), max_body_);
}

std::string_view ListenerWorker::date() noexcept {
  const std::time_t second = std::time(nullptr);
  if (second != date_second_ || date_.empty()) {
    date_second_ = second;
    date_ = http_date(second, date_text_);
  }
  return date_;
}

void ListenerWorker::release(int fd, const AddressKey& key) noexcept {
  ::close(fd);
  if (max_per_address_ > 0) roster_.remove_address(key);
  counts_.open.fetch_sub(1);
}

// The bytes read are those peeked, the same again into the same buffer.
void ListenerWorker::answer_plain(int fd, const AddressKey& key, PlainRequest& plain) noexcept {
  if (::recv(fd, peeked_.data(), plain.size, MSG_DONTWAIT) != static_cast<ssize_t>(plain.size)) {
    release(fd, key);
    return;
  }
  plain.request.arrival_port = port_;
  std::size_t sent = 0;
  try {
    const HttpResponse reply = handler_.handle(plain.request);
    answer_.clear();
    append_closing_answer(answer_, reply, date());
    const ssize_t n = ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      release(fd, key);
      return;
    }
    sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (sent == answer_.size()) {
      release(fd, key);
      return;
    }
    // The client takes it slower than it comes: the rest waits for it.
    auto* out = new Outgoing{fd, key, answer_.substr(sent), 0, std::chrono::steady_clock::now()};
    epoll_event event{EPOLLOUT, {.u64 = reinterpret_cast<std::uint64_t>(out) | kOutgoingTag}};
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      delete out;
      release(fd, key);
      return;
    }
    queue_outgoing(*out);
  } catch (...) {
    // Out of memory: this one connection is dropped.
    release(fd, key);
  }
}

void ListenerWorker::queue_outgoing(Outgoing& out) noexcept {
  out.prev = outgoing_tail_;
  out.next = nullptr;
  (outgoing_tail_ != nullptr ? outgoing_tail_->next : outgoing_head_) = &out;
  outgoing_tail_ = &out;
}

void ListenerWorker::unqueue_outgoing(Outgoing& out) noexcept {
  (out.prev != nullptr ? out.prev->next : outgoing_head_) = out.next;
  (out.next != nullptr ? out.next->prev : outgoing_tail_) = out.prev;
  out.prev = out.next = nullptr;
}

void ListenerWorker::on_outgoing_event(Outgoing& out, std::uint32_t events) noexcept {
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    close_outgoing(out);
    return;
  }
  const ssize_t n = ::send(out.fd, out.rest.data() + out.sent, out.rest.size() - out.sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) close_outgoing(out);
    return;
  }
  out.sent += static_cast<std::size_t>(n);
  if (out.sent == out.rest.size()) {
    close_outgoing(out);
    return;
  }
  unqueue_outgoing(out);
  out.heard = std::chrono::steady_clock::now();
  queue_outgoing(out);
}

void ListenerWorker::close_outgoing(Outgoing& out) noexcept {
  unqueue_outgoing(out);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, out.fd, nullptr);
  release(out.fd, out.address);
  delete &out;
}

void ListenerWorker::run() noexcept {
  bool listening = true;
  std::chrono::steady_clock::time_point resume_at{};
  epoll_event events[8];
  int lobby_ms = -1;
  for (;;) {
    int wait_ms = daemon_.timeout_ms();
    if (lobby_ms >= 0) wait_ms = wait_ms < 0 ? lobby_ms : std::min(wait_ms, lobby_ms);
    if (!listening && phase_.load() == kServing) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= resume_at) {
        epoll_event event{EPOLLIN | EPOLLEXCLUSIVE, {.u64 = kListenEvent}};
        listening = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &event) == 0;
        if (!listening) resume_at = now + kAcceptPause;
      }
      if (!listening) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(resume_at - now).count() + 1;
        wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
      }
    }
    const int count = ::epoll_wait(epoll_fd_, events, std::size(events), wait_ms);
    // The daemon runs when it has work: events or a timeout of its own, a
    // connection handed to it or shut down; not after a wake that brought
    // only plain requests, answered here.
    if (count <= 0 || wait_ms == 0) daemon_due_ = true;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == kDaemonEvent || events[i].data.u64 == kWakeEvent)
        daemon_due_ = true;
      if (events[i].data.u64 > kWakeEvent && (events[i].data.u64 & kOutgoingTag) != 0) {
        const std::uint64_t tagged = events[i].data.u64 & ~kOutgoingTag;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the pointer, tagged in its low bit
        on_outgoing_event(*reinterpret_cast<Outgoing*>(tagged), events[i].events);
      } else if (events[i].data.u64 > kWakeEvent) {
        on_lobby_event(*static_cast<TrackedConnection*>(events[i].data.ptr), events[i].events);
      } else if (events[i].data.u64 == kWakeEvent) {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &value, sizeof value);
        if (phase_.load() != kServing && !quiesced_.load()) {
          // An EPOLLEXCLUSIVE registration cannot be modified, only removed.
          if (listening) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
          listening = false;
          quiesced_.store(true);
          quiesced_.notify_all();
        }
      } else if (events[i].data.u64 == kListenEvent && listening && phase_.load() == kServing) {
        if (!accept_one()) {
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
          listening = false;
          resume_at = std::chrono::steady_clock::now() + kAcceptPause;
        }
      }
    }
    if (phase_.load() == kStopping) {
      for (Lobby* lobby : {&silent_, &sending_})
        while (lobby->head != nullptr) close_lobby(*lobby->head);
      while (outgoing_head_ != nullptr) close_outgoing(*outgoing_head_);
      return;
    }
    lobby_ms = end_due();
    if (daemon_due_) {
      daemon_due_ = false;
      daemon_.run();
    }
  }
}

}  // namespace quorvia::web
