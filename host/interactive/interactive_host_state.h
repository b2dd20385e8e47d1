#pragma once

#include <string>
#include <vector>

#include "host/interactive/preferences.h"
#include "host/server.h"

namespace quorvia::host {

// What the desktop host shows and does, whether in a window or on a
// console: the preferences, the listener's start with its log lines, the
// start URL, and the end in the right order.
class InteractiveHostState {
 public:
  InteractiveHostState(Server& server, std::string preferences_path, std::string version_text);

  // Reads the preferences (none with an empty preferences_path, which is
  // then never written), starts the listener and returns the start-up
  // lines: "Intraweb Version: ...", "HTTP Port: N", the warning when the
  // system chose the port, "", 21 hyphens, "". Throws what the listener
  // throws.
  std::vector<std::string> start();

  // "http://127.0.0.1:N/" with "?" and the query text when there is one.
  std::string start_url() const;
  std::string caption() const;  // Description + " Server"
  std::string about_text() const;

  const HostPreferences& preferences() const { return prefs_; }
  void set_request_logging(bool on);
  void set_query(std::string query);
  void set_browser(std::string browser);

  void clear_sessions() { server_.clear_sessions(); }
  std::size_t session_count() const { return server_.session_count(); }

  // The end: preferences written, then the server shut down (listener,
  // sweep, sessions). Idempotent. A preferences file that cannot be written
  // is reported on standard error and does not stop the shutdown.
  void finish();

 private:
  Server& server_;
  std::string preferences_path_;
  std::string version_text_;
  HostPreferences prefs_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace quorvia::host
