/*
 * Delivers SIGINT, SIGTERM and SIGHUP through a non-blocking signalfd. Blocking and reading share
 * one signal set, so the two cannot drift apart. take_stop_signal() empties the descriptor through
 * take().
 */
#include "host/signal_events.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quorvia::host {
namespace {

sigset_t make_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

const sigset_t& host_signal_set() {
  static const sigset_t set = make_set();
  return set;
}

}  // namespace

void block_host_signals() {
  // Left unblocked, these signals would take their default action instead of waiting to be read.
  pthread_sigmask(SIG_BLOCK, &host_signal_set(), nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

SignalEvents::SignalEvents(std::function<void()> on_settings_changed)
    : fd_(::signalfd(-1, &host_signal_set(), SFD_CLOEXEC | SFD_NONBLOCK)),
      on_settings_changed_(std::move(on_settings_changed)) {
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "signalfd");
}

SignalEvents::~SignalEvents() {
  ::close(fd_);
}

int SignalEvents::take() {
  signalfd_siginfo info;
  ssize_t n = ::read(fd_, &info, sizeof info);
  // With nothing pending, read() returns -1 at once, and the 0 ends the loop in
  // take_stop_signal().
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

int SignalEvents::take_stop_signal() {
  int stop = 0;
  for (int sig; (sig = take()) != 0;) {
    if (sig == SIGHUP) {
      if (on_settings_changed_) on_settings_changed_();
    } else if (stop != SIGINT) {
      // SIGTERM then SIGINT gives SIGINT; SIGINT then SIGTERM stays SIGINT.
      stop = sig;
    }
  }
  return stop;
}

}  // namespace quorvia::host
