/*
 * Ties one set of preferences to one server for the length of a run. start() loads the preferences
 * and applies the logging choice before the listener opens; the setters then change them in
 * memory, and finish() saves them before it shuts the server down. start_url() reads the server's
 * port, so when the system picks the port, the URL is usable once start() has returned.
 */
#include "host/interactive/interactive_host_state.h"

#include <cstdio>
#include <utility>

#include "host/failure_log.h"
#include "web/query_encoding.h"

namespace quorvia::host {

InteractiveHostState::InteractiveHostState(Server& server, std::string preferences_path,
                                           std::string version_text)
    : server_(server),
      preferences_path_(std::move(preferences_path)),
      version_text_(std::move(version_text)) {}

std::vector<std::string> InteractiveHostState::start() {
  if (!preferences_path_.empty()) prefs_ = HostPreferences::read(preferences_path_);
  // This reaches the file as well: finish() writes secure_start_url=0 over a 1 that was read.
  prefs_.secure_start_url = false;  // no secure listener to start it with
  server_.set_request_logging(prefs_.request_logging);
  // Must be read before the listener starts, since afterwards port() gives the assigned number and
  // no longer 0.
  const bool system_chooses = server_.port() == 0;
  server_.start_listener();
  started_ = true;
  std::vector<std::string> lines;
  lines.emplace_back("Intraweb Version: " + version_text_);
  lines.emplace_back("HTTP Port: " + std::to_string(server_.port()));
  if (system_chooses) lines.emplace_back("Warning: Port has been assigned by system.");
  lines.emplace_back("");
  lines.emplace_back("---------------------");
  lines.emplace_back("");
  return lines;
}

std::string InteractiveHostState::start_url() const {
  const std::string ip = server_.bound_ip();
  std::string url = "http://";
  // Brackets keep an IPv6 address's colons apart from the port's: "::1" with port 8080 becomes
  // "[::1]:8080".
  if (ip.empty())
    url += "127.0.0.1";
  else if (ip.find(':') != std::string::npos)
    url += "[" + ip + "]";
  else
    url += ip;
  if (server_.port() != 80) url += ":" + std::to_string(server_.port());
  url += "/";
  if (!prefs_.query.empty()) {
    url += '?';
    web::append_query(url, prefs_.query);
  }
  return url;
}

std::string InteractiveHostState::caption() const {
  return server_.description() + " Server";
}

std::string InteractiveHostState::about_text() const {
  return server_.description() + "\n" + version_text_ +
         "\nA calculator in the browser, served by this program.";
}

void InteractiveHostState::set_request_logging(bool on) {
  prefs_.request_logging = on;
  server_.set_request_logging(on);
}

// Takes effect at the next start_url() call; the file gets it in finish().
void InteractiveHostState::set_query(std::string query) {
  prefs_.query = std::move(query);
}

void InteractiveHostState::set_browser(std::string browser) {
  prefs_.browser = std::move(browser);
}

void InteractiveHostState::finish() {
  if (finished_) return;
  // Set before the work, so a second call does nothing even if the first one threw.
  finished_ = true;
  // A start that failed leaves the file as it was; without a folder for
  // it, the preferences last as long as the process.
  if (started_ && !preferences_path_.empty()) {
    try {
      prefs_.write(preferences_path_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "The host's preferences could not be saved: %s\n",
                   failure_text(e).c_str());
    }
  }
  server_.shutdown();
}

}  // namespace quorvia::host
