#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "host/agent_responder.h"
#include "host/server.h"
#include "host/signal_events.h"
#include "web/metrics.h"

namespace quorvia::host {

// How a drain ended, for the line the host writes.
struct DrainOutcome {
  std::chrono::milliseconds took{0};
  std::size_t sessions_left = 0;  // ended by the shutdown that follows
  std::size_t in_use_left = 0;    // of them, used in the last minute
  bool timed_out = false;
  bool interrupted = false;  // a second SIGTERM or a SIGINT
  std::string text() const;
};

// The drain a SIGTERM starts with QUORVIA_DRAIN_SECONDS: the agent gives the
// edges weight 0, so that they start no new session here while this
// instance's sessions go on being served; it ends once no session is in use
// (none served a request in the last minute: a user who left an idle
// session has gone, and waiting for it to expire would only run to the
// limit), or at the limit. A session counts only after the settle time,
// which lets every edge ask the agent at least once (agent-inter 1s): a
// start it sent before that is waited for.
class Drain {
 public:
  struct Timing {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds settle{3000};
    std::chrono::milliseconds tick{250};
  };
  // metrics, when given, gains quorvia_draining and the counts of the
  // sessions the drain's end leaves to the shutdown.
  Drain(AgentResponder& agent, Timing timing, web::MetricsRegistry* metrics = nullptr);

  // Returns at the drain's end, with the listener still serving; between
  // runs at every tick, for a host's own work (its mailbox).
  DrainOutcome run(const Server& server, SignalEvents& signals,
                   const std::function<void()>& between = {});
  std::chrono::milliseconds limit() const { return timing_.limit; }

 private:
  AgentResponder& agent_;
  Timing timing_;
  web::Counter* ended_ = nullptr;
  web::Counter* ended_in_use_ = nullptr;
};

}  // namespace quorvia::host
