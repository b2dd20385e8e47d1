#pragma once

// Where a request waits until the test opens the gate: it keeps the thread
// serving it (and, in the web layer, its session) busy for as long as the
// test needs.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace quorvia::web::testing {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
  std::set<std::thread::id> threads;  // of the requests that waited at once

  static Gate& instance() {
    static Gate gate;
    return gate;
  }
  void reset() {
    std::lock_guard lock(mutex);
    open = false;
    waiting = 0;
    threads.clear();
  }
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    --waiting;
  }
  // Whether `ready` came true within a bound far beyond any wait it takes.
  template <class Ready>
  bool wait_until(Ready ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return ready(); });
  }
  int waiting_now() {
    std::lock_guard lock(mutex);
    return waiting;
  }
  std::size_t threads_now() {
    std::lock_guard lock(mutex);
    return threads.size();
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

}  // namespace quorvia::web::testing
