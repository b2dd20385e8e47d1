#include "web/http/connection_book.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace quorvia::web {
namespace {

constexpr std::size_t kOwnLink = 0, kAddressLink = 1;

bool listed_by_address(Standing standing) noexcept {
  return standing == Standing::kWaiting || standing == Standing::kIdle;
}

std::size_t address_index(Standing standing) noexcept {
  return standing == Standing::kWaiting ? 0 : 1;
}

}  // namespace

AddressKey address_key(const sockaddr* address, socklen_t length) noexcept {
  AddressKey key{};
  if (address == nullptr) return key;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a4{};
    std::memcpy(&a4, address, sizeof a4);
    key[10] = key[11] = 0xff;
    std::memcpy(key.data() + 12, &a4.sin_addr, 4);
  } else if (address->sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a6{};
    std::memcpy(&a6, address, sizeof a6);
    std::memcpy(key.data(), &a6.sin6_addr, key.size());
  }
  return key;
}

std::size_t AddressKeyHash::operator()(const AddressKey& key) const noexcept {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, key.data(), 8);
  std::memcpy(&low, key.data() + 8, 8);
  return static_cast<std::size_t>((high * 0x9e3779b97f4a7c15ULL) ^ low ^ (low >> 29));
}

ConnectionBook::ConnectionBook(bool by_address) : by_address_(by_address) {}

ConnectionBook::~ConnectionBook() = default;

ConnectionBook::List* ConnectionBook::own_list(Standing standing) noexcept {
  switch (standing) {
    case Standing::kWaiting: return &waiting_;
    case Standing::kIdle: return &idle_;
    case Standing::kLeaving: return &leaving_;
    default: return nullptr;
  }
}

const ConnectionBook::List* ConnectionBook::own_list(Standing standing) const noexcept {
  return const_cast<ConnectionBook*>(this)->own_list(standing);
}

void ConnectionBook::link(TrackedConnection& c, Standing standing) {
  c.standing = standing;
  if (List* list = own_list(standing)) append_linked(*list, c, kOwnLink);
  if (!by_address_ || !listed_by_address(standing)) return;
  try {
    append_linked(addresses_[c.address].by_standing[address_index(standing)], c, kAddressLink);
  } catch (...) {
    // Out of memory: the connection is only found by its thread's lists.
  }
}

void ConnectionBook::unlink(TrackedConnection& c) {
  if (List* list = own_list(c.standing)) detach_linked(*list, c, kOwnLink);
  if (!by_address_ || !listed_by_address(c.standing)) return;
  const auto found = addresses_.find(c.address);
  if (found == addresses_.end()) return;
  detach_linked(found->second.by_standing[address_index(c.standing)], c, kAddressLink);
  const auto& lists = found->second.by_standing;
  if (lists[0].head == nullptr && lists[1].head == nullptr) addresses_.erase(found);
}

const ConnectionBook::List* ConnectionBook::address_list(Standing standing,
                                                         const AddressKey& address) const {
  const auto found = addresses_.find(address);
  return found == addresses_.end() ? nullptr : &found->second.by_standing[address_index(standing)];
}

void ConnectionBook::add(TrackedConnection& c, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  c.since = now;
  link(c, Standing::kWaiting);
}

void ConnectionBook::wait(TrackedConnection& c, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (c.standing == Standing::kLeaving || c.standing == Standing::kGone) return;
  unlink(c);
  c.since = now;
  link(c, Standing::kWaiting);
}

void ConnectionBook::busy(TrackedConnection& c) {
  const std::lock_guard lock(mutex_);
  if (c.standing == Standing::kLeaving || c.standing == Standing::kGone) return;
  unlink(c);
  c.standing = Standing::kBusy;
}

void ConnectionBook::rest(TrackedConnection& c, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (c.standing == Standing::kLeaving || c.standing == Standing::kGone) return;
  unlink(c);
  c.since = now;
  link(c, Standing::kIdle);
}

void ConnectionBook::remove(TrackedConnection& c) {
  const std::lock_guard lock(mutex_);
  if (c.standing == Standing::kLeaving) leaving_count_.fetch_sub(1, std::memory_order_release);
  unlink(c);
  c.standing = Standing::kGone;
}

void ConnectionBook::take_leaving(std::vector<TrackedConnection*>& picked) {
  const std::lock_guard lock(mutex_);
  while (TrackedConnection* c = leaving_.head) {
    try {
      picked.push_back(c);
    } catch (...) {
      return;  // the rest at the next call
    }
    detach_linked(leaving_, *c, kOwnLink);
    c->standing = Standing::kGone;
    leaving_count_.fetch_sub(1, std::memory_order_release);
  }
}

std::optional<ConnectionBook::Clock::time_point> ConnectionBook::oldest(
    Standing standing, const AddressKey* address) const {
  const std::lock_guard lock(mutex_);
  const List* list = address != nullptr ? address_list(standing, *address) : own_list(standing);
  if (list == nullptr || list->head == nullptr) return std::nullopt;
  return list->head->since;
}

bool ConnectionBook::pick(Standing standing, const AddressKey* address) {
  {
    const std::lock_guard lock(mutex_);
    const List* list = address != nullptr ? address_list(standing, *address) : own_list(standing);
    if (list == nullptr || list->head == nullptr) return false;
    TrackedConnection& c = *list->head;
    unlink(c);
    link(c, Standing::kLeaving);
    leaving_count_.fetch_add(1, std::memory_order_release);
  }
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  return true;
}

ConnectionRoster::ConnectionRoster(unsigned books, bool by_address) {
  books_.reserve(books);
  for (unsigned i = 0; i < books; ++i)
    books_.push_back(std::make_unique<ConnectionBook>(by_address));
}

bool ConnectionRoster::make_way(const AddressKey* address) {
  for (const Standing standing : {Standing::kWaiting, Standing::kIdle}) {
    // Another thread may take the oldest between the look and the pick:
    // then the next oldest.
    for (int attempt = 0; attempt < 4; ++attempt) {
      ConnectionBook* chosen = nullptr;
      ConnectionBook::Clock::time_point since{};
      for (const auto& book : books_) {
        const auto found = book->oldest(standing, address);
        if (found && (chosen == nullptr || *found < since)) {
          chosen = book.get();
          since = *found;
        }
      }
      if (chosen == nullptr) break;
      if (chosen->pick(standing, address)) return true;
    }
  }
  return false;
}

unsigned ConnectionRoster::add_address(const AddressKey& address) {
  const std::lock_guard lock(addresses_mutex_);
  try {
    return ++addresses_[address];
  } catch (...) {
    return 0;  // uncounted: never over the bound
  }
}

void ConnectionRoster::remove_address(const AddressKey& address) {
  const std::lock_guard lock(addresses_mutex_);
  const auto found = addresses_.find(address);
  if (found != addresses_.end() && --found->second == 0) addresses_.erase(found);
}

}  // namespace quorvia::web
