/*
 * Registers or removes the systemd unit, or runs the server as the service. In serve() a worker
 * thread starts and stops the listener while the calling thread polls for signals and mailbox
 * posts. A failed start reaches the polling thread through the mailbox, so start_failure needs no
 * lock; a stop goes the other way, through the worker's stop token. Both ways out join the worker
 * before the server is shut down.
 */
#include "host/service/service_host.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "host/failure_log.h"
#include "host/mailbox.h"

namespace quorvia::host {
namespace {

constexpr std::chrono::seconds kStopCheckPeriod{5};

}  // namespace

ServiceHost::ServiceHost(Server& server, CommandLine command_line, ServiceManager manager,
                         std::string executable, SignalEvents& signals, ShowMessage show)
    : server_(server),
      command_line_(std::move(command_line)),
      manager_(std::move(manager)),
      executable_(std::move(executable)),
      signals_(signals),
      show_(std::move(show)) {}

std::string ServiceHost::identifier() const {
  const auto slash = executable_.rfind('/');
  // "/usr/bin/quorvia" gives "quorvia"; a path without a slash is used whole.
  return slash == std::string::npos ? executable_ : executable_.substr(slash + 1);
}

int ServiceHost::run() {
  // Registration comes before the NOTIFY_SOCKET test, since it does not need systemd as its
  // parent. With both switches given, install wins.
  if (command_line_.has(Switch::kInstall)) return register_service(true);
  if (command_line_.has(Switch::kUninstall)) return register_service(false);
  if (!started_by_service_manager()) {
    write_system_log(identifier(),
                     "The service process could not connect to the service manager: NOTIFY_SOCKET "
                     "is not set, so systemd did not start this process.");
    // Most likely a person at a terminal who wanted the calculator itself.
    if (::isatty(STDERR_FILENO) == 1) {
      std::fputs("Give it -noservice to start the desktop host instead.\n", stderr);
    }
    return 1;
  }
  try {
    return serve();
  } catch (const std::exception& e) {
    // A service has nobody at a screen: its own failures go to the system log.
    write_system_log(identifier(), "Service failed on execute: " + failure_text(e));
    return 1;
  }
}

int ServiceHost::register_service(bool install) {
  const bool silent = command_line_.has(Switch::kSilent);
  try {
    if (install) {
      manager_.install({server_.app_name(), server_.description(), executable_});
    } else {
      manager_.remove(server_.app_name());
    }
  } catch (const std::exception& e) {
    show_(MessageKind::kError, "Service \"" + server_.description() + "\" failed to " +
                                   (install ? "install" : "uninstall") + " with error: \"" +
                                   failure_text(e) + "\"");
    return 1;
  }
  if (!silent) {
    show_(MessageKind::kInformation,
          install ? "Service installed successfully" : "Service uninstalled successfully");
  }
  return 0;
}

int ServiceHost::serve() {
  auto mailbox = Mailbox::create();
  std::string start_failure;
  std::mutex mutex;
  std::condition_variable_any wake;

  // Declared after the mutex and condition variable it uses: if poll() fails and throws, the
  // jthread's destructor requests a stop and joins while they still exist.
  std::jthread worker([&](std::stop_token stop) {
    try {
      server_.start_listener();
    } catch (const std::exception& e) {
      std::string text = failure_text(e);
      // The text is captured by copy, as this thread may have ended before drain() runs the post.
      mailbox->post([&start_failure, text] { start_failure = text; });
      return;
    }
    // Read after the listener has started, so that a configured port 0 shows as the port the
    // system chose.
    notify_service_manager("READY=1\nSTATUS=HTTP Port: " + std::to_string(server_.port()));
    {
      std::unique_lock lock(mutex);
      // The predicate is never true, so a wait ends by the stop request or after the period, and
      // the loop then looks at the token.
      while (!stop.stop_requested())
        wake.wait_for(lock, stop, kStopCheckPeriod, [] { return false; });
    }
    // Caught here because an exception leaving a thread function calls std::terminate.
    try {
      server_.stop_listener();
    } catch (const std::exception& e) {
      write_system_log(identifier(), "Service failed on stop: " + failure_text(e));
    }
  });

  bool stopping = false;
  while (!stopping && start_failure.empty()) {
    pollfd fds[2] = {{signals_.fd(), POLLIN, 0}, {mailbox->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "poll");
    }
    // The signal descriptor can be readable for something other than a stop, so
    // take_stop_request() decides.
    if ((fds[0].revents & POLLIN) && signals_.take_stop_request()) stopping = true;
    if (fds[1].revents & POLLIN) mailbox->drain();
  }

  int status = 0;
  if (stopping) {
    notify_service_manager("STOPPING=1");
    // The wait was given the token, so this wakes it at once without a notify.
    worker.request_stop();
    worker.join();
  } else {
    // A service without its listener serves nothing: it ends and systemd
    // sees it fail, rather than showing it as running.
    worker.join();
    show_(MessageKind::kError, start_failure);
    write_system_log(identifier(), "Service failed on start: " + start_failure);
    status = 1;
  }
  server_.shutdown();
  mailbox->close();
  return status;
}

}  // namespace quorvia::host
