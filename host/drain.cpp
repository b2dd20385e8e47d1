/*
 * Carries out a drain: it switches the agent to draining, then loops until no session is in use,
 * the limit is reached or a second stop signal comes. Each round waits on the signal descriptor
 * for at most one tick and then lets the host do its own work. The outcome is counted once the
 * loop has ended and feeds both the metrics and the host's closing line.
 */
#include "host/drain.h"

#include <poll.h>

#include <cerrno>
#include <system_error>

namespace quorvia::host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::string seconds_text(milliseconds d) {
  // Cuts to tenths without rounding: 3270 ms makes 32 tenths and so "3.2 s".
  const auto tenths = d.count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string sessions_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " session" : " sessions");
}

}  // namespace

std::string DrainOutcome::text() const {
  const std::string why = interrupted ? "stopped by a second signal"
                          : timed_out ? "the time was up"
                                      : "no session in use";
  return "Drained for " + seconds_text(took) + " (" + why + "): " + sessions_text(sessions_left) +
         " ended, " + std::to_string(in_use_left) + " of them in use.";
}

Drain::Drain(AgentResponder& agent, Timing timing, web::MetricsRegistry* metrics)
    : agent_(agent), timing_(timing) {
  if (metrics == nullptr) return;
  // The gauge's function refers to the agent and not to this Drain, so the agent must live as long
  // as the registry may read the gauge.
  metrics->gauge_read_by("quorvia_draining",
                         "1 while a drain tells the edges weight 0 and waits for the sessions.",
                         [&agent = agent_] { return agent.draining() ? 1 : 0; });
  ended_ = &metrics->counter("quorvia_drain_sessions_ended_total",
                             "Sessions still live when a drain ended, which the shutdown ended.");
  ended_in_use_ = &metrics->counter(
      "quorvia_drain_sessions_in_use_ended_total",
      "Of those, sessions used in the last minute: a drain that ran out of time.");
}

DrainOutcome Drain::run(const Server& server, SignalEvents& signals,
                        const std::function<void()>& between) {
  const auto start = Clock::now();
  const auto settled = start + timing_.settle;
  const auto deadline = start + timing_.limit;
  // Not reset at the end, so the weight stays 0 during the shutdown that follows.
  agent_.set_draining(true);
  DrainOutcome outcome;
  for (;;) {
    const auto now = Clock::now();
    // Tested before the deadline, so a drain that meets both conditions in one round counts as
    // finished, not as timed out.
    if (now >= settled && server.active_session_count() == 0) break;
    if (now >= deadline) {
      outcome.timed_out = true;
      break;
    }
    // The last wait is cut to what remains: 100 ms before the deadline it polls for 100, not 250.
    // A remainder below 1 ms becomes 0 here and is raised to 1, so the loop does not spin.
    const auto wait = std::min(timing_.tick, duration_cast<milliseconds>(deadline - now));
    pollfd fd{signals.fd(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::max<milliseconds::rep>(wait.count(), 1))) < 0 &&
        errno != EINTR)
      throw std::system_error(errno, std::system_category(), "poll");
    if ((fd.revents & POLLIN) != 0 && signals.take_stop_request()) {
      outcome.interrupted = true;
      break;
    }
    if (between) between();
  }
  outcome.took = duration_cast<milliseconds>(Clock::now() - start);
  outcome.sessions_left = server.session_count();
  outcome.in_use_left = server.active_session_count();
  if (ended_ != nullptr) ended_->add(outcome.sessions_left);
  if (ended_in_use_ != nullptr) ended_in_use_->add(outcome.in_use_left);
  return outcome;
}

}  // namespace quorvia::host
