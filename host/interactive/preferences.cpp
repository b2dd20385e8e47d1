/*
 * Loads and saves the preferences as key=value lines. read() starts from the defaults and
 * overrides them line by line, so a repeated key keeps its last value. write() fills a temporary
 * file first and renames it over the old one once its contents are on disk.
 */
#include "host/interactive/preferences.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quorvia::host {
namespace {

// Preferences are a few short lines; a larger file is not ours.
constexpr std::streamsize kMaxFileSize = std::streamsize{64} * 1024;

// A line break inside a value would start a new line in the file: a query of "a", a newline and
// "browser=x" would be read back as two settings.
std::string one_line(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

HostPreferences HostPreferences::read(const std::string& path) {
  HostPreferences prefs;
  std::ifstream in(path, std::ios::binary);
  if (!in) return prefs;
  std::string text(static_cast<std::size_t>(kMaxFileSize), '\0');
  // Reads at most kMaxFileSize bytes and ignores the rest; gcount() then trims the buffer to what
  // arrived.
  in.read(text.data(), kMaxFileSize);
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first "=" splits the line, so "query=a=1&b=2" gives the value "a=1&b=2".
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "query")
      prefs.query = value;
    else if (key == "request_logging")
      prefs.request_logging = value == "1";
    else if (key == "secure_start_url")
      prefs.secure_start_url = value == "1";
    else if (key == "browser")
      prefs.browser = value;
  }
  return prefs;
}

void HostPreferences::write(const std::string& path) const {
  const std::string temp = path + ".new";
  {
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) throw std::system_error(errno, std::system_category(), temp);
    std::fprintf(f, "query=%s\nrequest_logging=%d\nsecure_start_url=%d\nbrowser=%s\n",
                 one_line(query).c_str(), request_logging ? 1 : 0, secure_start_url ? 1 : 0,
                 one_line(browser).c_str());
    const bool ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    // Saved at once, because fclose() and remove() may overwrite errno.
    const int err = errno;
    std::fclose(f);
    if (!ok) {
      std::remove(temp.c_str());
      throw std::system_error(err, std::system_category(), temp);
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::remove(temp.c_str());
    throw std::system_error(err, std::system_category(), path);
  }
}

}  // namespace quorvia::host
