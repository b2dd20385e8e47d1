#include "host/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "host/failure_log.h"
#include "web/ascii.h"

namespace quorvia::host {
namespace {

using K = SettingKind;

// Switch names keep the letter case the manual writes them in; matching
// ignores it. The order is the order --help and the manual give.
constexpr Setting kTable[] = {
    {K::kSwitch, "noservice", "-noservice /noservice",
     "never run as the service: the desktop host, even when the unit is registered", "off"},
    {K::kSwitch, "INSTALL", "-INSTALL /INSTALL",
     "register the systemd unit MyIWApp.service, enable it and end", "off"},
    {K::kSwitch, "UNINSTALL", "-UNINSTALL /UNINSTALL", "disable and remove that unit and end",
     "off"},
    {K::kSwitch, "SILENT", "-SILENT /SILENT", "with -INSTALL or -UNINSTALL: say nothing on success",
     "off"},
    {K::kSwitch, "LaunchBrowser", "-LaunchBrowser /LaunchBrowser",
     "open the start URL in the default browser once listening", "off"},
    {K::kSwitch, "Minimize", "-Minimize /Minimize", "start with the host window minimised", "off"},
    {K::kInfo, "help", "--help -h -? -help /h /? /help", "show this text and end", ""},
    {K::kInfo, "version", "--version -version /version", "show the version and end", ""},

    {K::kSetting, "QUORVIA_PORT", "0 to 65535", "the port to listen on; 0 lets the system choose",
     "chosen by the system", Check::kRange, 0, 65535, "a port number"},
    // Each thread holds a socket and a daemon of its own: far beyond the
    // machine's cores it only costs.
    {K::kSetting, "QUORVIA_THREADS", "1 to 1024", "the listener's threads", "one per usable CPU",
     Check::kRange, 1, 1024, "a number of threads"},
    {K::kSetting, "QUORVIA_KEEP_ALIVE", "1 to 300",
     "seconds an idle connection is kept open for the next request",
     "each connection closed after its answer", Check::kRange, 1, 300, "a number of seconds"},
    // Checked against the descriptor limit where the listener's cap is set.
    {K::kSetting, "QUORVIA_MAX_CONNECTIONS", "1 to the descriptor limit less the program's own",
     "connections held at once; at the cap the longest waiting or idle one makes way",
     "all the descriptor limit (raised to its hard bound) allows"},
    {K::kSetting, "QUORVIA_MAX_CONNECTIONS_PER_ADDRESS", "1 to 1048576",
     "connections one client address may hold; beyond it its own oldest idle one makes way",
     "no bound", Check::kRange, 1, 1048576, "a number of connections"},
    {K::kSetting, "QUORVIA_FIRST_BYTE_TIMEOUT", "1 to 30",
     "seconds a new connection may stay silent before its request has begun", "5", Check::kRange, 1,
     30, "a number of seconds"},
    {K::kSetting, "QUORVIA_INSTANCE_TAG", "two hex digits",
     "the tag that begins every session identifier, for an edge routing a fleet", "none",
     Check::kHexByte, 0, 255, "two hexadecimal digits"},
    {K::kSetting, "QUORVIA_METRICS_PORT", "1 to 65535",
     "serve the metrics at GET /metrics on this port of their own", "no metrics listener",
     Check::kRange, 1, 65535, "a port number"},
    {K::kSetting, "QUORVIA_METRICS_ADDRESS", "an IPv4 or IPv6 address",
     "the address the metrics listen on", "127.0.0.1", Check::kAddress, 0, 0,
     "an IPv4 or IPv6 address"},
    {K::kSetting, "QUORVIA_SYSTEMD_UNIT_DIR", "a folder",
     "the only unit folder looked in, and where -INSTALL writes",
     "systemd's unit search path; -INSTALL writes to /etc/systemd/system"},
    {K::kSetting, "QUORVIA_SYSTEMD_BOOTED", "1 or 0",
     "whether systemd runs, against its own answer (for containers and tests)",
     "systemd's own answer"},

    {K::kEnvironment, "DISPLAY", "an X display", "a display for the host window", "none"},
    {K::kEnvironment, "WAYLAND_DISPLAY", "a Wayland display", "a display for the host window",
     "none"},
    {K::kEnvironment, "QT_QPA_PLATFORM", "a Qt platform",
     "leaves to Qt whether the display named can be reached", "none"},
    {K::kEnvironment, "XDG_RUNTIME_DIR", "a folder", "where a Wayland display's socket lies",
     "none"},
    {K::kEnvironment, "STATE_DIRECTORY", "a folder",
     "an installed copy's folder for its files, as systemd's StateDirectory= gives it", "none"},
    {K::kEnvironment, "XDG_STATE_HOME", "a folder",
     "an installed copy's files go to its quorvia/ folder", "$HOME/.local/state"},
    {K::kEnvironment, "HOME", "a folder", "the user's home, for the state folder",
     "the home folder of the user database"},
    {K::kEnvironment, "NOTIFY_SOCKET", "a socket",
     "set by systemd for its notify service: the process runs as the service", "none"},
    {K::kEnvironment, "JOURNAL_STREAM", "set by systemd",
     "standard error goes to the journal: failures are not shown twice", "none"},
    {K::kEnvironment, "LC_ALL", "a locale", "overrides LC_NUMERIC and LC_TIME", "none"},
    {K::kEnvironment, "LC_NUMERIC", "a locale", "the decimal separator of the numbers", "\".\""},
    {K::kEnvironment, "LC_TIME", "a locale", "the date and time format of the failure log", "LANG"},
    {K::kEnvironment, "LANG", "a locale", "the locale where no LC_ variable gives one", "C"},
    {K::kEnvironment, "PATH", "folders", "where browsers and systemctl are found", "none"},
};

[[noreturn]] void refuse(const Setting& row, std::string_view text) {
  std::string message = std::string(row.name) + " must be " + std::string(row.must_be);
  if (row.check == Check::kRange)
    message += " from " + std::to_string(row.min) + " to " + std::to_string(row.max);
  throw StartupError(message + ", not \"" + std::string(text) + "\".");
}

std::optional<unsigned long> decoded(const Setting& row, std::string_view text) {
  if (row.check == Check::kHexByte) {
    const int high = text.size() == 2 ? web::hex_digit_value(text[0]) : -1;
    const int low = text.size() == 2 ? web::hex_digit_value(text[1]) : -1;
    if (high < 0 || low < 0) refuse(row, text);
    return static_cast<unsigned long>(high * 16 + low);
  }
  if (row.check == Check::kRange) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < row.min || value > row.max)
      refuse(row, text);
    return value;
  }
  if (row.check == Check::kAddress) {
    const std::string copy(text);
    unsigned char address[16];
    if (::inet_pton(AF_INET, copy.c_str(), address) != 1 &&
        ::inet_pton(AF_INET6, copy.c_str(), address) != 1)
      refuse(row, text);
  }
  return std::nullopt;
}

// left in a column of its own, right wrapped at word ends beside it.
void add_column(std::string& out, std::string_view left, std::string_view right) {
  constexpr std::size_t kColumn = 28;
  constexpr std::size_t kWidth = 79;
  out += "  ";
  out += left;
  std::size_t width = 2 + left.size();
  if (width + 1 > kColumn) {
    out += '\n';
    width = 0;
  }
  out += std::string(kColumn - width, ' ');
  width = kColumn;
  bool first = true;
  while (!right.empty()) {
    const auto blank = right.find(' ');
    const std::string_view word = right.substr(0, blank);
    if (!first && width + 1 + word.size() > kWidth) {
      out += '\n' + std::string(kColumn, ' ');
      width = kColumn;
    } else if (!first) {
      out += ' ';
      ++width;
    }
    out += word;
    width += word.size();
    first = false;
    right = blank == std::string_view::npos ? std::string_view() : right.substr(blank + 1);
  }
  out += '\n';
}

// "--help, -h, -?" from "--help -h -?"
std::string listed(std::string_view forms) {
  std::string out;
  for (char c : forms) out += c == ' ' ? std::string(", ") : std::string(1, c);
  return out;
}

// The row's value from the environment; an empty value counts as unset.
const char* raw_value(const Setting& row) {
  const char* text = std::getenv(std::string(row.name).c_str());
  return text == nullptr || *text == '\0' ? nullptr : text;
}

}  // namespace

std::span<const Setting> settings() {
  return kTable;
}

const Setting& setting(std::string_view name) {
  for (const Setting& row : kTable) {
    if (row.name == name) return row;
  }
  throw std::logic_error("no setting " + std::string(name));
}

std::optional<std::string> text_setting(std::string_view name) {
  const Setting& row = setting(name);
  const char* text = raw_value(row);
  if (text == nullptr) return std::nullopt;
  decoded(row, text);
  return std::string(text);
}

std::optional<unsigned long> number_setting(std::string_view name) {
  const Setting& row = setting(name);
  const char* text = raw_value(row);
  if (text == nullptr) return std::nullopt;
  return decoded(row, text);
}

void check_settings() {
  for (const Setting& row : kTable) {
    if (row.kind == SettingKind::kSetting) text_setting(row.name);
  }
}

std::string usage_text() {
  std::string out =
      "Usage: quorvia [-noservice] [-LaunchBrowser] [-Minimize]\n"
      "       quorvia -INSTALL [-SILENT]\n"
      "       quorvia -UNINSTALL [-SILENT]\n"
      "       quorvia --help | --version\n"
      "\n"
      "Serves the Quorvia calculator to web browsers. With a display it opens the\n"
      "host window, otherwise it runs the console host; either shows the address to\n"
      "open. Where systemd runs and MyIWApp.service is registered, it runs as that\n"
      "service.\n"
      "\n"
      "Switches start with - or /, in any letter case; other arguments are named on\n"
      "standard error and ignored:\n";
  for (const Setting& row : kTable) {
    if (row.kind == SettingKind::kSwitch) add_column(out, "-" + std::string(row.name), row.meaning);
    if (row.kind == SettingKind::kInfo) add_column(out, listed(row.forms), row.meaning);
  }
  out += "\nSettings:\n";
  for (const Setting& row : kTable) {
    if (row.kind != SettingKind::kSetting) continue;
    add_column(out, row.name, row.meaning);
    add_column(out, "", std::string(row.forms) + "; default: " + std::string(row.default_text));
  }
  out += "\nAlso read from the environment:";
  std::size_t width = 33;
  for (const Setting& row : kTable) {
    if (row.kind != SettingKind::kEnvironment) continue;
    if (width + row.name.size() + 1 > 79) {
      out += "\n ";
      width = 1;
    }
    out += " ";
    out += row.name;
    width += row.name.size() + 1;
  }
  out +=
      "\n\nSIGINT and SIGTERM end it; SIGHUP reads the decimal separator from the locale\n"
      "again. Start-up failures are appended to quorvia.err, beside a copy that may\n"
      "write there, else in the state folder. See quorvia(1).\n";
  return out;
}

}  // namespace quorvia::host
