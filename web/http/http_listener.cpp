#include "web/http/http_listener.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "web/http/cpu_quota.h"
#include "web/http/http_daemon.h"
#include "web/http/listen_sockets.h"
#include "web/http/listener_worker.h"

namespace quorvia::web {
namespace {

// Threads that share one listening socket. Within a group an idle thread
// takes the next connection whenever one is idle; the kernel spreads
// connections over the groups' sockets. One group of many threads would
// have them all contend for one accept queue: measured, at 8 and more
// threads that costs more than the occasional connection hashed to a group
// whose threads are all busy.
constexpr unsigned kThreadsPerSocket = 4;

}  // namespace

unsigned usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

HttpListener::HttpListener(const RequestHandler& handler, ListenerLimits limits)
    : handler_(handler), limits_(limits), counts_(std::make_unique<ConnectionCounts>()) {
  if (limits_.threads == 0) limits_.threads = threads_within_cpu_quota(usable_cpus());
  if (limits_.max_connections == 0) limits_.max_connections = 1;
}

HttpListener::~HttpListener() {
  stop();
}

std::uint64_t HttpListener::refused_connections() const noexcept {
  return counts_->refused.load(std::memory_order_relaxed);
}

std::uint64_t HttpListener::evicted_connections() const noexcept {
  return counts_->evicted.load(std::memory_order_relaxed);
}

int HttpListener::start(int port, std::string_view address) {
  if (running()) return port_;
  try {
    ListenSockets sockets = open_listen_sockets(
        port, (limits_.threads + kThreadsPerSocket - 1) / kThreadsPerSocket, address);
    listen_fds_ = std::move(sockets.fds);
    port_ = sockets.port;
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::address_in_use)
      throw ListenError("Could not bind socket. Address and port are already in use.");
    throw;
  }
  try {
    roster_ = std::make_unique<ConnectionRoster>(limits_.threads,
                                                 limits_.max_connections_per_address > 0);
    workers_.reserve(limits_.threads);  // so no thread is started and then dropped
    for (unsigned i = 0; i < limits_.threads; ++i) {
      auto worker =
          std::make_unique<ListenerWorker>(listen_fds_[i % listen_fds_.size()], handler_, limits_,
                                           port_, *counts_, *roster_, roster_->book(i));
      worker->start();
      workers_.push_back(std::move(worker));
    }
  } catch (const std::bad_alloc&) {
    stop();
    close_listen_sockets();
    throw std::system_error(ENOMEM, std::system_category(), "listener");
  } catch (...) {
    stop();
    close_listen_sockets();
    throw;
  }
  return port_;
}

void HttpListener::close_listen_sockets() noexcept {
  for (const int fd : listen_fds_) ::close(fd);
  listen_fds_.clear();
}

void HttpListener::stop() noexcept {
  if (workers_.empty()) return;
  // Refused from now on, though the socket stays open until every thread has
  // let go of it, so none accepts from a descriptor that reuses its number.
  for (const auto& worker : workers_) worker->quiesce();
  for (const int fd : listen_fds_) ::shutdown(fd, SHUT_RDWR);
  for (const auto& worker : workers_) worker->wait_quiesced();
  close_listen_sockets();
  // A kept connection waiting idle for its next request has none in
  // flight: it ends with its daemon.
  const auto deadline = std::chrono::steady_clock::now() + limits_.drain_time;
  while (counts_->open.load() > counts_->idle.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const auto& worker : workers_) worker->finish();
  workers_.clear();  // and with them their daemons, which end what is left
}

}  // namespace quorvia::web
