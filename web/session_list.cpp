/*
 * Keeps the live sessions, each owned by a map under its identifier and also linked into a list
 * from least to most recently active. A request takes a session out, which marks it busy but
 * leaves it in both, and puts it back, which moves it to the recent end. Expiry and clearing skip
 * busy sessions and hand ownership of the rest to the caller. mutex_ guards the map, the links and
 * the busy marks, and functions ending in _locked expect it held. The count drops only in end(),
 * not on removal from the map.
 */
#include "web/session_list.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "web/ascii.h"

namespace quorvia::web {

SessionIdentifier new_session_identifier(std::optional<std::uint8_t> tag) {
  std::uint8_t bytes[12];
  std::size_t got = 0;
  // A tag takes the first of the 12 bytes, leaving 11 random ones; the identifier is 24 hex
  // characters either way.
  if (tag) bytes[got++] = *tag;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      // A signal cut the call short before it gave a byte; a short read is handled by the loop,
      // which asks for the remainder.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  SessionIdentifier id;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    id[2 * i] = upper_hex_digit(bytes[i] >> 4u);
    id[2 * i + 1] = upper_hex_digit(bytes[i]);
  }
  return id;
}

SpinThenSleepMutex::SpinThenSleepMutex() noexcept {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // The adaptive kind, a glibc extension, spins briefly before it sleeps, which suits a lock held
  // for a few steps.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

SpinThenSleepMutex::~SpinThenSleepMutex() {
  pthread_mutex_destroy(&mutex_);
}

SessionList::SessionList(CountChanged count_changed, Closing closing,
                         std::optional<std::uint8_t> identifier_tag)
    : count_changed_(std::move(count_changed)),
      closing_(std::move(closing)),
      identifier_tag_(identifier_tag) {}

SessionList::~SessionList() {
  // Sessions are moved out under the lock but ended after it is released, so the closing callback
  // does not run with the mutex held.
  std::vector<std::unique_ptr<TIWApplication>> rest;
  {
    std::lock_guard lock(mutex_);
    rest.reserve(sessions_.size());
    for (auto& entry : sessions_) rest.push_back(std::move(entry.second));
    sessions_.clear();
    first_ = last_ = nullptr;
  }
  for (auto& session : rest) end(std::move(session));
}

TIWApplication& SessionList::create_locked(TIWBrowser browser, TimePoint now) {
  SessionIdentifier id = new_session_identifier(identifier_tag_);
  while (sessions_.contains(id)) id = new_session_identifier(identifier_tag_);
  auto owned = std::make_unique<TIWApplication>(id, browser, now);
  TIWApplication& session = *owned;
  sessions_.emplace(id, std::move(owned));
  link_last_locked(session);
  // fetch_add returns the value before the addition: with 4 sessions it gives 4, and 5 is
  // reported.
  count_changed(count_.fetch_add(1, std::memory_order_relaxed) + 1);
  return session;
}

void SessionList::discard_locked(TIWApplication& session) noexcept {
  end(remove_locked(session));
}

void SessionList::link_last_locked(TIWApplication& session) noexcept {
  // In an empty list last_ is null, and first_ is set instead of a neighbour's link.
  session.prev_ = last_;
  session.next_ = nullptr;
  (last_ != nullptr ? last_->next_ : first_) = &session;
  last_ = &session;
}

void SessionList::unlink_locked(TIWApplication& session) noexcept {
  (session.prev_ != nullptr ? session.prev_->next_ : first_) = session.next_;
  (session.next_ != nullptr ? session.next_->prev_ : last_) = session.prev_;
  session.prev_ = session.next_ = nullptr;
}

// Moves ownership from the map to the caller; the object stays where it is, so pointers to it hold
// while the result lives.
std::unique_ptr<TIWApplication> SessionList::remove_locked(TIWApplication& session) noexcept {
  unlink_locked(session);
  auto node = sessions_.extract(session.identifier_);
  return std::move(node.mapped());
}

TIWApplication* SessionList::take_out(std::string_view identifier) noexcept {
  // The length is checked first because the loop below reads a full key's worth of characters.
  if (identifier.size() != SessionIdentifier{}.size()) return nullptr;
  SessionIdentifier key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Identifiers are made in upper case, so a URL typed in lower case still finds its session.
    key[i] = ascii_upper(identifier[i]);
  }
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(key);
  if (found == sessions_.end() || found->second->busy_) return nullptr;
  found->second->busy_ = true;
  return found->second.get();
}

void SessionList::put_back(TIWApplication& session, TimePoint now) noexcept {
  std::lock_guard lock(mutex_);
  session.busy_ = false;
  session.used_ = true;
  session.last_activity_ = now;
  // Relinking at the end keeps the list in order of last activity, which count_active() relies on
  // to stop early.
  unlink_locked(session);
  link_last_locked(session);
}

void SessionList::put_back_unchanged(TIWApplication& session) noexcept {
  std::lock_guard lock(mutex_);
  session.busy_ = false;
}

std::vector<std::unique_ptr<TIWApplication>> SessionList::take_expired(
    TimePoint now, std::chrono::nanoseconds timeout) {
  std::vector<std::unique_ptr<TIWApplication>> taken;
  std::lock_guard lock(mutex_);
  for (TIWApplication* s = last_; s != nullptr;) {
    // Read before the removal, which clears the session's links.
    TIWApplication* const older = s->prev_;
    // The limit itself counts as expired: with a timeout of 10 minutes, a session idle for exactly
    // 10 is taken.
    if (!s->busy_ && now - s->last_activity_ >= timeout) taken.push_back(remove_locked(*s));
    s = older;
  }
  return taken;
}

std::size_t SessionList::count_active(TimePoint since) const noexcept {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Live order is the order of last activity, so the walk stops at the
  // first live session older than `since`; a busy one keeps its old place
  // and is counted wherever it lies before that.
  for (const TIWApplication* s = last_; s != nullptr; s = s->prev_) {
    if (!s->busy_ && s->last_activity_ < since) break;
    if (s->busy_ || s->used_) ++n;
  }
  return n;
}

std::vector<std::unique_ptr<TIWApplication>> SessionList::take_all_live() {
  std::vector<std::unique_ptr<TIWApplication>> taken;
  std::lock_guard lock(mutex_);
  for (TIWApplication* s = first_; s != nullptr;) {
    TIWApplication* const newer = s->next_;
    // A busy session is in use by a request that still holds a pointer to it, so it must stay.
    if (!s->busy_) taken.push_back(remove_locked(*s));
    s = newer;
  }
  return taken;
}

void SessionList::end(std::unique_ptr<TIWApplication> session) noexcept {
  if (!session) return;
  if (closing_) {
    try {
      closing_(*session);
    } catch (...) {
      // The session ends all the same.
    }
  }
  // Comes after the closing callback, so the session is still counted while that runs.
  count_changed(count_.fetch_sub(1, std::memory_order_relaxed) - 1);
  session->release();
}

void SessionList::count_changed(std::size_t count) noexcept {
  if (!count_changed_) return;
  try {
    count_changed_(count);
  } catch (...) {
    // A host that cannot take the news must not stop sessions from ending.
  }
}

}  // namespace quorvia::web
