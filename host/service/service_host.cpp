/*
 * Does one of two jobs, chosen in run(): it registers or unregisters the unit through the
 * ServiceManager, or serves until a stop signal arrives. Serving starts the listener first and
 * reports readiness after it, then blocks on the signal descriptor while the listener works on its
 * own threads. Failures to register, start or wait become a message or a log entry and exit status
 * 1.
 */
#include "host/service/service_host.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <utility>

#include "host/failure_log.h"

namespace quorvia::host {

// The server, the signal source and the drain are borrowed and must outlive the host. A null drain
// makes SIGTERM stop at once.
ServiceHost::ServiceHost(Server& server, Settings settings, ServiceManager manager,
                         std::string executable, SignalEvents& signals, ShowMessage show,
                         Drain* drain)
    : server_(server),
      settings_(std::move(settings)),
      manager_(std::move(manager)),
      executable_(std::move(executable)),
      signals_(signals),
      show_(std::move(show)),
      drain_(drain) {}

std::string ServiceHost::identifier() const {
  const auto slash = executable_.rfind('/');
  return slash == std::string::npos ? executable_ : executable_.substr(slash + 1);
}

int ServiceHost::run() {
  // Registration comes before the check for systemd because it is run from a shell, where
  // NOTIFY_SOCKET is not set. With both switches given, only the install is done.
  if (settings_.install) return register_service(true);
  if (settings_.uninstall) return register_service(false);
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
  const bool silent = settings_.silent;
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
  try {
    server_.start_listener();
  } catch (const std::exception& e) {
    // A service without its listener serves nothing: it ends and systemd
    // sees it fail, rather than showing it as running.
    const std::string text = failure_text(e);
    show_(MessageKind::kError, text);
    write_system_log(identifier(), "Service failed on start: " + text);
    server_.shutdown();
    return 1;
  }
  // Sent only once the listener is up, since systemd counts a Type=notify unit as started on
  // READY=1. The port is read now because a configured 0 gets its real number when listening
  // starts.
  notify_service_manager("READY=1\nSTATUS=HTTP Port: " + std::to_string(server_.port()));
  int stop = 0;
  while (stop == 0) {
    pollfd fd{signals_.fd(), POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "poll");
    }
    // Zero means that no stop was asked for, so the loop waits again.
    if ((fd.revents & POLLIN) != 0) stop = signals_.take_stop_signal();
  }
  notify_service_manager("STOPPING=1");
  // SIGINT skips the drain and goes straight to stopping.
  if (stop == SIGTERM && drain_ != nullptr) {
    // systemd's stop timeout (90 s by default) would cut a longer drain.
    const auto usec = std::chrono::microseconds(drain_->limit() + std::chrono::seconds(10));
    // A limit of 60 s is sent as 70000000: the ten spare seconds leave room to stop the listener
    // and end the sessions afterwards.
    notify_service_manager("STATUS=Draining\nEXTEND_TIMEOUT_USEC=" + std::to_string(usec.count()));
    const std::string text = drain_->run(server_, signals_).text();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  try {
    server_.stop_listener();
  } catch (const std::exception& e) {
    // A listener that fails to stop is only logged: the shutdown below still runs and the status
    // stays 0.
    write_system_log(identifier(), "Service failed on stop: " + failure_text(e));
  }
  server_.shutdown();
  return 0;
}

}  // namespace quorvia::host
