#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/iw_application.h"

namespace quorvia::web {

// A mutex that spins briefly before it sleeps: the session list is held for
// a few hundred nanoseconds per request, far less than a sleep and wake-up.
class SpinThenSleepMutex {
 public:
  SpinThenSleepMutex() noexcept;
  ~SpinThenSleepMutex();
  SpinThenSleepMutex(const SpinThenSleepMutex&) = delete;
  SpinThenSleepMutex& operator=(const SpinThenSleepMutex&) = delete;
  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// The sessions that exist, under one lock. A session is live (listed, idle)
// or busy (taken out by the request it serves); a busy session keeps its
// identifier reserved but cannot be found, swept or cleared. Look-up by
// identifier is O(1) and ignores letter case.
class SessionList {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Told the number of existing sessions after each change, on the thread
  // that made it (a start: under the lock).
  using CountChanged = std::function<void(std::size_t count)>;
  // Told first when a session ends, while it is still whole.
  using Closing = std::function<void(TIWApplication& session)>;

  // With an identifier tag, every identifier begins with it as two hex digits:
  // an edge in front of several instances can route by it.
  explicit SessionList(CountChanged count_changed = {}, Closing closing = {},
                       std::optional<std::uint8_t> identifier_tag = std::nullopt);
  // Ends whatever sessions remain, busy ones too: nothing may run on them by
  // then.
  ~SessionList();
  SessionList(const SessionList&) = delete;
  SessionList& operator=(const SessionList&) = delete;

  // A whole session start under the lock: a new session with a fresh
  // identifier (unique among live and busy sessions), page count 0, last
  // activity `now`, listed; then `init(session)` (the OnNewSession handler and
  // the page). If init throws, the session is ended again and the exception
  // passes on. Returns the new identifier.
  template <class Init>
  SessionIdentifier start(TIWBrowser browser, TimePoint now, Init&& init) {
    std::lock_guard lock(mutex_);
    TIWApplication& session = create_locked(browser, now);
    try {
      init(session);
    } catch (...) {
      discard_locked(session);
      throw;
    }
    return session.identifier_digits();
  }

  // Takes the live session of that identifier (any letter case) out of the
  // list: it is busy until put back. nullptr when no session of that
  // identifier is live, whether unknown, ended or busy.
  TIWApplication* take_out(std::string_view identifier) noexcept;
  // Back into the list as the newest, its last activity set to `now`.
  void put_back(TIWApplication& session, TimePoint now) noexcept;
  // Back into the list exactly as it was taken out, in its old place.
  void put_back_unchanged(TIWApplication& session) noexcept;

  // Takes out every live session idle for at least `timeout` at `now`,
  // scanning from the newest to the oldest; returned in the order taken.
  std::vector<std::unique_ptr<TIWApplication>> take_expired(TimePoint now,
                                                            std::chrono::nanoseconds timeout);
  // Takes out every live session, oldest first; busy ones stay.
  std::vector<std::unique_ptr<TIWApplication>> take_all_live();

  // Ends a session that was taken out for good: `closing` is told, the count
  // goes down, then its SessionData and then its page are destroyed.
  void end(std::unique_ptr<TIWApplication> session) noexcept;

  // Sessions that exist, busy ones included.
  std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  // Sessions in use since `since`: busy ones, and live ones put back at or
  // after it. One never put back (a start whose page nobody asked for, as
  // when an edge sent the start again elsewhere) is not in use. Walks only
  // the sessions in use, newest first.
  std::size_t count_active(TimePoint since) const noexcept;

 private:
  struct IdentifierHash {
    std::size_t operator()(const SessionIdentifier& id) const noexcept {
      return std::hash<std::string_view>{}(std::string_view(id.data(), id.size()));
    }
  };

  TIWApplication& create_locked(TIWBrowser browser, TimePoint now);
  void discard_locked(TIWApplication& session) noexcept;
  void link_last_locked(TIWApplication& session) noexcept;
  void unlink_locked(TIWApplication& session) noexcept;
  std::unique_ptr<TIWApplication> remove_locked(TIWApplication& session) noexcept;
  void count_changed(std::size_t count) noexcept;

  mutable SpinThenSleepMutex mutex_;
  std::unordered_map<SessionIdentifier, std::unique_ptr<TIWApplication>, IdentifierHash> sessions_;
  // Every session in list order, oldest first; a busy one keeps its place so
  // that it can go back unchanged.
  TIWApplication* first_ = nullptr;
  TIWApplication* last_ = nullptr;
  std::atomic<std::size_t> count_{0};
  CountChanged count_changed_;
  Closing closing_;
  std::optional<std::uint8_t> identifier_tag_;
};

// 24 upper-case hexadecimal digits from the system's cryptographic random
// source; with a tag, the tag's two digits and then 22 random ones. Throws
// std::system_error when the source fails.
SessionIdentifier new_session_identifier(std::optional<std::uint8_t> tag = std::nullopt);

}  // namespace quorvia::web
