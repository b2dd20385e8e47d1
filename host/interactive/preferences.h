#pragma once

#include <string>

namespace quorvia::host {

// The desktop host's own options, kept between runs in a key=value text:
//   query=a=1&b=2
//   request_logging=1
//   secure_start_url=0
//   browser=firefox
// Unknown keys and malformed lines are skipped; a missing file gives the
// defaults.
struct HostPreferences {
  std::string query;  // query text of the start URL, without "?"
  bool request_logging = false;
  bool secure_start_url = false;
  std::string browser;  // empty: the default browser

  static HostPreferences read(const std::string& path);
  // Replaces the file as a whole (written beside it, then renamed), so a
  // failed write leaves the old one. Throws std::system_error.
  void write(const std::string& path) const;
};

}  // namespace quorvia::host
