/*
 * Pairs a locked queue with an eventfd: post() queues and then signals, drain() clears the signal
 * and then takes the queue.
 */
#include "host/mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quorvia::host {

std::shared_ptr<Mailbox> Mailbox::create() {
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<Mailbox>(new Mailbox());
}

Mailbox::Mailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

Mailbox::~Mailbox() {
  ::close(fd_);
}

void Mailbox::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(work));
  }
  const std::uint64_t one = 1;
  // Only fails when the counter is saturated, and then fd_ is readable anyway.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Mailbox::drain() {
  std::uint64_t count;
  // Read before the swap: a post landing in between leaves fd_ readable for another drain, where
  // the reverse order could swallow its signal.
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    work.swap(queue_);
  }
  // Run outside the lock, so work may itself call post().
  for (auto& w : work) w();
}

void Mailbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

}  // namespace quorvia::host
