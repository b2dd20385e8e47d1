#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvia::host {

// Hands work from any thread to the host's main thread. post() queues and
// makes fd() readable; the main thread watches fd() and calls drain().
// Shared, so a thread that outlives the host (a browser launch) can still
// post safely; after close() posts are dropped.
class Mailbox {
 public:
  static std::shared_ptr<Mailbox> create();
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  void post(std::function<void()> work);
  // Runs what has been posted so far, on the calling thread.
  void drain();
  void close();
  int fd() const { return fd_; }

 private:
  Mailbox();
  int fd_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
};

}  // namespace quorvia::host
