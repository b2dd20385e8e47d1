#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace quorvia::host {

// HAProxy's agent-check on a port of its own: every connection is answered
// with one line, the weight the edge gives this instance ("100%", or "0%"
// while it drains), and closed. A weight rather than the agent's words:
// "drain" could be undone only by the agent's "ready", which also undoes an
// operator's drain from the admin socket; a weight leaves that drain alone,
// and a restarted instance's "100%" undoes its predecessor's "0%".
class AgentResponder {
 public:
  // Listens on address (empty: every local address) and port (0: one the
  // system chooses); throws StartupError when it cannot.
  AgentResponder(const std::string& address, unsigned port);
  ~AgentResponder();
  AgentResponder(const AgentResponder&) = delete;
  AgentResponder& operator=(const AgentResponder&) = delete;

  unsigned port() const { return port_; }
  void set_draining(bool draining) { draining_.store(draining); }
  bool draining() const { return draining_.load(); }

 private:
  void serve(const std::stop_token& stop);
  void answer(int connection);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> draining_{false};
  std::jthread thread_;
};

}  // namespace quorvia::host
