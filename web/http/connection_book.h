#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quorvia::web {

// A client's address as the per-address bound counts it: an IPv4 address
// and its IPv4-mapped IPv6 form are the same key.
using AddressKey = std::array<std::uint8_t, 16>;
AddressKey address_key(const sockaddr* address, socklen_t length) noexcept;
struct AddressKeyHash {
  std::size_t operator()(const AddressKey& key) const noexcept;
};

// Where a connection stands when a new one needs its place. Waiting (for its
// request, or the rest of it) and idle (kept, between requests) ones may make
// way; a busy one, whose request is being answered, never.
enum class Standing : std::uint8_t { kWaiting, kBusy, kIdle, kLeaving, kGone };

// One connection in its thread's book. The book links it; its owner thread
// alone creates and deletes it.
struct TrackedConnection {
  int fd = -1;
  AddressKey address{};
  Standing standing = Standing::kGone;
  // The owner's alone: counted in ConnectionCounts::idle; held by the
  // thread itself until its first bytes arrive, not yet by its daemon.
  bool counted_idle = false;
  bool in_lobby = false;
  bool sending = false;                           // in the lobby with part of its request's head
  std::chrono::steady_clock::time_point since{};  // waiting or idle since
  std::chrono::steady_clock::time_point heard{};  // in the lobby: its last bytes
  // [0]: in the book's list for its standing; [1]: in its address's list;
  // [2]: in one of its owner's lobby lists.
  std::array<TrackedConnection*, 3> prev{}, next{};
  sockaddr_in6 peer{};  // while in the lobby, for its hand-over
  socklen_t peer_length = 0;
};

// A list of connections threaded through their `link`th prev/next pointers:
// the book's lists and a thread's lobbies alike. `List` has head and tail.
template <class List>
void append_linked(List& list, TrackedConnection& c, std::size_t link) noexcept {
  c.prev[link] = list.tail;
  c.next[link] = nullptr;
  if (list.tail != nullptr)
    list.tail->next[link] = &c;
  else
    list.head = &c;
  list.tail = &c;
}

// False when `c` is not in `list`.
template <class List>
bool detach_linked(List& list, TrackedConnection& c, std::size_t link) noexcept {
  if (c.prev[link] == nullptr && list.head != &c) return false;
  if (c.prev[link] != nullptr)
    c.prev[link]->next[link] = c.next[link];
  else
    list.head = c.next[link];
  if (c.next[link] != nullptr)
    c.next[link]->prev[link] = c.prev[link];
  else
    list.tail = c.prev[link];
  c.prev[link] = c.next[link] = nullptr;
  return true;
}

// The connections of one listener thread, each standing's in the order they
// took it, so the one that has waited longest is at the front. The owner
// thread moves its connections between standings; any thread may pick one
// of them to leave, which the owner then shuts down. Every call takes the
// book's lock: uncontended but for those picks.
class ConnectionBook {
 public:
  using Clock = std::chrono::steady_clock;

  // `by_address`: each address's connections are listed too, so that its
  // oldest can be found.
  explicit ConnectionBook(bool by_address);
  ConnectionBook(const ConnectionBook&) = delete;
  ConnectionBook& operator=(const ConnectionBook&) = delete;
  ~ConnectionBook();

  // The owner's calls. A connection picked to leave stays so whatever it
  // does meanwhile.
  void add(TrackedConnection& c, Clock::time_point now);   // waiting for its first request
  void wait(TrackedConnection& c, Clock::time_point now);  // a kept one begins its next
  void busy(TrackedConnection& c);                         // its request is being answered
  void rest(TrackedConnection& c, Clock::time_point now);  // answered, kept, idle
  void remove(TrackedConnection& c);                       // closed
  // Whether connections were picked to leave since the last take_leaving.
  bool has_leaving() const noexcept { return leaving_count_.load(std::memory_order_acquire) != 0; }
  // Appends the connections picked to leave to `picked` and forgets them;
  // the owner ends each before it next runs its daemon, so each descriptor
  // is still the connection's own.
  void take_leaving(std::vector<TrackedConnection*>& picked);

  // Any thread's calls. When `standing` (waiting or idle) began for this
  // book's oldest connection of that standing, of `address` alone when given.
  std::optional<Clock::time_point> oldest(Standing standing, const AddressKey* address) const;
  // Picks that connection to leave and tells the owner (through the wake
  // descriptor, when set); false when there is none.
  bool pick(Standing standing, const AddressKey* address);
  // An eventfd the owner waits on.
  void set_wake_fd(int fd) noexcept { wake_fd_ = fd; }

 private:
  struct List {
    TrackedConnection* head = nullptr;
    TrackedConnection* tail = nullptr;
  };
  struct AddressLists {
    std::array<List, 2> by_standing;  // waiting, idle
  };
  List* own_list(Standing standing) noexcept;
  const List* own_list(Standing standing) const noexcept;
  void link(TrackedConnection& c, Standing standing);
  void unlink(TrackedConnection& c);
  const List* address_list(Standing standing, const AddressKey& address) const;

  const bool by_address_;
  mutable std::mutex mutex_;
  List waiting_, idle_, leaving_;
  std::unordered_map<AddressKey, AddressLists, AddressKeyHash> addresses_;
  std::atomic<std::size_t> leaving_count_{0};
  int wake_fd_ = -1;
};

// Every thread's book of one listener, and the connections each address
// holds, for the per-address bound.
class ConnectionRoster {
 public:
  ConnectionRoster(unsigned books, bool by_address);
  ConnectionBook& book(unsigned i) { return *books_[i]; }

  // Picks, over every book, the connection that has waited longest without
  // completing a request, else the one idle longest (of `address` alone
  // when given), to leave; false when none may.
  bool make_way(const AddressKey* address);
  // Counts one more connection of `address`; returns how many it holds.
  unsigned add_address(const AddressKey& address);
  void remove_address(const AddressKey& address);

 private:
  std::vector<std::unique_ptr<ConnectionBook>> books_;
  std::mutex addresses_mutex_;
  std::unordered_map<AddressKey, unsigned, AddressKeyHash> addresses_;
};

}  // namespace quorvia::web
