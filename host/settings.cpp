/*
 * Turns the command line and the environment into one Settings value, and writes the help text
 * from the same data. Both walk kTable, whose rows pair a name with a pointer to the Settings
 * member it fills, so the type of that pointer decides how a value is read. Arguments are read
 * first, then the variables, and last come the checks that compare settings with each other. Bad
 * input does not throw: it is collected in errors or unknown_arguments for the caller to act on.
 */
#include "host/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <type_traits>

#include "web/ascii.h"

namespace quorvia::host {
namespace {

using K = SettingKind;
using S = Settings;

// The environment rows' member: they are read where they are used.
constexpr SettingMember kNone{};

// Switch names keep the letter case the manual writes them in; matching
// ignores it. The order is the order --help and the manual give.
constexpr Setting kTable[] = {
    {K::kSwitch, "noservice", &S::no_service, "",
     "never run as the service: the desktop host, even when the unit is registered", "off"},
    {K::kSwitch, "INSTALL", &S::install, "",
     "register the systemd unit MyIWApp.service, enable it and end", "off"},
    {K::kSwitch, "UNINSTALL", &S::uninstall, "", "disable and remove that unit and end", "off"},
    {K::kSwitch, "SILENT", &S::silent, "", "with -INSTALL or -UNINSTALL: say nothing on success",
     "off"},
    {K::kSwitch, "LaunchBrowser", &S::launch_browser, "",
     "open the start URL in the default browser once listening", "off"},
    {K::kSwitch, "Minimize", &S::minimize, "", "start with the host window minimised", "off"},
    {K::kInfo, "help", InfoRequest::kHelp, "--help -h -? -help /h /? /help",
     "show this text and end", ""},
    {K::kInfo, "version", InfoRequest::kVersion, "--version -version /version",
     "show the version and end", ""},

    {K::kSetting, "QUORVIA_PORT", &S::port, "0 to 65535",
     "the port to listen on; 0 lets the system choose", "chosen by the system", Check::kRange, 0,
     65535, "a port number"},
    {K::kSetting, "QUORVIA_BOUND_IP", &S::bound_ip, "an IPv4 or IPv6 address",
     "the one address the port is listened on, and the start URL's", "every local address",
     Check::kAddress, 0, 0, "an IPv4 or IPv6 address"},
    // Each thread holds a socket and a daemon of its own: far beyond the
    // machine's cores it only costs.
    {K::kSetting, "QUORVIA_THREADS", &S::threads, "1 to 1024", "the listener's threads",
     "one per usable CPU", Check::kRange, 1, 1024, "a number of threads"},
    {K::kSetting, "QUORVIA_KEEP_ALIVE", &S::keep_alive, "1 to 300",
     "seconds an idle connection is kept open for the next request",
     "each connection closed after its answer", Check::kRange, 1, 300, "a number of seconds"},
    // Checked against the descriptor limit where the listener's cap is set.
    {K::kSetting, "QUORVIA_MAX_CONNECTIONS", &S::max_connections,
     "1 to the descriptor limit less the program's own",
     "connections held at once; at the cap the longest waiting or idle one makes way",
     "all the descriptor limit (raised to its hard bound) allows"},
    {K::kSetting, "QUORVIA_MAX_CONNECTIONS_PER_ADDRESS", &S::max_connections_per_address,
     "1 to 1048576",
     "connections one client address may hold; beyond it its own oldest idle one makes way",
     "no bound", Check::kRange, 1, 1048576, "a number of connections"},
    {K::kSetting, "QUORVIA_FIRST_BYTE_TIMEOUT", &S::first_byte_timeout, "1 to 30",
     "seconds a new connection may stay silent before its request has begun", "5", Check::kRange, 1,
     30, "a number of seconds"},
    {K::kSetting, "QUORVIA_INSTANCE_TAG", &S::instance_tag, "two hex digits",
     "the tag that begins every session identifier, for an edge routing a fleet", "none",
     Check::kHexByte, 0, 255, "two hexadecimal digits"},
    // A StatefulSet gives each pod its ordinal (the apps.kubernetes.io/pod-index
    // label), which becomes the tag: pod 10 begins its identifiers with 0A.
    {K::kSetting, "QUORVIA_INSTANCE_INDEX", &S::instance_index, "0 to 255",
     "a StatefulSet pod's ordinal, in decimal, as the tag instead of QUORVIA_INSTANCE_TAG", "none",
     Check::kRange, 0, 255, "a pod's ordinal"},
    {K::kSetting, "QUORVIA_METRICS_PORT", &S::metrics_port, "1 to 65535",
     "serve the metrics at GET /metrics on this port of their own", "no metrics listener",
     Check::kRange, 1, 65535, "a port number"},
    {K::kSetting, "QUORVIA_METRICS_ADDRESS", &S::metrics_address, "an IPv4 or IPv6 address",
     "the address the metrics listen on", "", Check::kAddress, 0, 0, "an IPv4 or IPv6 address"},
    // The edges' agent-check: the weight they give this instance, 100% and
    // 0% while it drains; a weight, since only the agent could undo its own
    // DRAIN, and its READY would undo an operator's.
    {K::kSetting, "QUORVIA_AGENT_PORT", &S::agent_port, "1 to 65535",
     "answer HAProxy's agent-check on this port with the weight the edges give this instance",
     "no agent", Check::kRange, 1, 65535, "a port number"},
    // At most the grace period a Kubernetes pod is commonly given.
    {K::kSetting, "QUORVIA_DRAIN_SECONDS", &S::drain_seconds, "1 to 3600",
     "on SIGTERM, weight 0 to the edges, then end once no session was used for a minute, or "
     "after this many seconds",
     "SIGTERM ends every session at once", Check::kRange, 1, 3600, "a number of seconds"},
    {K::kSetting, "QUORVIA_SYSTEMD_UNIT_DIR", &S::systemd_unit_dir, "a folder",
     "the only unit folder looked in, and where -INSTALL writes",
     "systemd's unit search path; -INSTALL writes to /etc/systemd/system"},
    // Any other value leaves the answer to systemd.
    {K::kSetting, "QUORVIA_SYSTEMD_BOOTED", &S::systemd_booted, "1 or 0",
     "whether systemd runs, against its own answer (for containers and tests)",
     "systemd's own answer"},

    {K::kEnvironment, "DISPLAY", kNone, "an X display", "a display for the host window", "none"},
    {K::kEnvironment, "WAYLAND_DISPLAY", kNone, "a Wayland display",
     "a display for the host window", "none"},
    {K::kEnvironment, "QT_QPA_PLATFORM", kNone, "a Qt platform",
     "leaves to Qt whether the display named can be reached", "none"},
    {K::kEnvironment, "XDG_RUNTIME_DIR", kNone, "a folder", "where a Wayland display's socket lies",
     "none"},
    {K::kEnvironment, "STATE_DIRECTORY", kNone, "a folder",
     "an installed copy's folder for its files, as systemd's StateDirectory= gives it", "none"},
    {K::kEnvironment, "XDG_STATE_HOME", kNone, "a folder",
     "an installed copy's files go to its quorvia/ folder", "$HOME/.local/state"},
    {K::kEnvironment, "HOME", kNone, "a folder", "the user's home, for the state folder",
     "the home folder of the user database"},
    {K::kEnvironment, "NOTIFY_SOCKET", kNone, "a socket",
     "set by systemd for its notify service: the process runs as the service", "none"},
    {K::kEnvironment, "INVOCATION_ID", kNone, "set by systemd",
     "with NOTIFY_SOCKET: systemd runs, even where its runtime folder is not seen", "none"},
    {K::kEnvironment, "JOURNAL_STREAM", kNone, "set by systemd",
     "standard error goes to the journal: failures are not shown twice", "none"},
    {K::kEnvironment, "LC_ALL", kNone, "a locale", "overrides LC_NUMERIC and LC_TIME", "none"},
    {K::kEnvironment, "LC_NUMERIC", kNone, "a locale", "the decimal separator of the numbers",
     "\".\""},
    {K::kEnvironment, "LC_TIME", kNone, "a locale", "the date and time format of the failure log",
     "LANG"},
    {K::kEnvironment, "LANG", kNone, "a locale", "the locale where no LC_ variable gives one", "C"},
    {K::kEnvironment, "PATH", kNone, "folders", "where browsers and systemctl are found", "none"},
};

// Whether arg is one of the row's forms, ignoring case: a switch's "-" or
// "/" and its name, a request's blank-separated list.
bool is_form_of(std::string_view arg, const Setting& row) {
  // A switch takes exactly one leading mark: "-install" and "/Install" both match INSTALL, while
  // "--install" leaves "-install" after the mark and does not. The size test keeps front() off an
  // empty argument.
  if (row.kind == K::kSwitch) {
    return arg.size() > 1 && (arg.front() == '-' || arg.front() == '/') &&
           web::equal_ignoring_case(arg.substr(1), row.name);
  }
  // Settings and environment rows have no command-line form, so "-QUORVIA_PORT" ends up among the
  // unknown arguments.
  if (row.kind != K::kInfo) return false;
  // The request's forms hold their own marks, so they are compared whole. They must be parted by
  // single blanks: a double one would yield an empty form that matches an empty argument.
  std::string_view forms = row.forms;
  while (!forms.empty()) {
    const auto blank = forms.find(' ');
    // For the last form blank is npos, and substr then takes all that is left.
    if (web::equal_ignoring_case(arg, forms.substr(0, blank))) return true;
    forms = blank == std::string_view::npos ? std::string_view() : forms.substr(blank + 1);
  }
  return false;
}

// The backslash form that only the choice of host mode accepts.
bool is_backslash_registration(std::string_view arg) {
  // Only the two registration rows count here, so "\INSTALL" matches but "\SILENT" does not.
  // Members are told apart by comparing their pointers, which needs the get_if first because rows
  // hold different member types.
  return arg.size() > 1 && arg.front() == '\\' &&
         std::any_of(std::begin(kTable), std::end(kTable), [arg](const Setting& row) {
           const auto* member = std::get_if<bool Settings::*>(&row.member);
           return member != nullptr && (*member == &S::install || *member == &S::uninstall) &&
                  web::equal_ignoring_case(arg.substr(1), row.name);
         });
}

void read_argument(const std::string& arg, Settings& out) {
  bool known = is_backslash_registration(arg);
  // The backslash form sets this flag alone. is_form_of() does not accept it, so install and
  // uninstall stay false and nothing gets registered by it.
  if (known) out.asks_for_registration = true;
  for (const Setting& row : kTable) {
    if (!is_form_of(arg, row)) continue;
    known = true;
    if (const auto* member = std::get_if<bool Settings::*>(&row.member)) out.*(*member) = true;
    // The first request wins: "--version --help" shows the version. A switch, by contrast, may be
    // repeated without effect.
    if (const auto* request = std::get_if<InfoRequest>(&row.member);
        request != nullptr && out.info_request == InfoRequest::kNone)
      out.info_request = *request;
  }
  // Kept in the order given and with the original spelling, so that they can be named to the user.
  if (!known) out.unknown_arguments.push_back(arg);
}

std::string refusal(const Setting& row, std::string_view text) {
  // QUORVIA_THREADS=0 gives: QUORVIA_THREADS must be a number of threads from 1 to 1024, not "0".
  // Rows without a range check leave the bounds out, so their must_be has to say everything.
  std::string message = std::string(row.name) + " must be " + std::string(row.must_be);
  if (row.check == Check::kRange)
    message += " from " + std::to_string(row.min) + " to " + std::to_string(row.max);
  return message + ", not \"" + std::string(text) + "\".";
}

// The value as its row reads it; nothing when the row refuses it.
std::optional<unsigned> number(const Setting& row, std::string_view text) {
  if (row.check == Check::kHexByte) {
    // Exactly two digits are required, so "A" and "0x0A" are refused. "0A" gives 0 * 16 + 10 = 10,
    // and the largest, "FF", gives 255, which is why the row's bounds need no test here.
    const int high = text.size() == 2 ? web::hex_digit_value(text[0]) : -1;
    const int low = text.size() == 2 ? web::hex_digit_value(text[1]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<unsigned>(high * 16 + low);
  }
  unsigned long value = 0;
  // from_chars takes no leading blank or plus sign, and no minus for an unsigned type, and it
  // ignores the locale. A value too large for the type is reported through ec instead of wrapping.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The test of end refuses trailing text: "80x" parses as 80 but stops before the x. The bounds
  // are inclusive, and comparing before the cast keeps a large value from being cut down into the
  // range.
  if (ec != std::errc() || end != text.data() + text.size() || value < row.min || value > row.max)
    return std::nullopt;
  return static_cast<unsigned>(value);
}

bool is_address(const std::string& text) {
  // Sixteen bytes hold either kind of address; only the parse result is used, the bytes are
  // dropped. inet_pton looks nothing up, so a host name is refused.
  unsigned char address[16];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

void read_variable(const Setting& row, const std::string& text, Settings& out) {
  // The visitor is compiled once for each member type, so the branches must be if constexpr: an
  // assignment that does not fit the type would not compile. Types without a branch here, such as
  // a switch's plain bool, are passed over silently.
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, unsigned Settings::*> ||
                      std::is_same_v<Member, std::optional<unsigned> Settings::*>) {
          // A refused value leaves the member at its default and adds an error, so a caller has to
          // look at errors before relying on the result.
          if (const auto value = number(row, text))
            out.*member = *value;
          else
            out.errors.push_back(refusal(row, text));
        } else if constexpr (std::is_same_v<Member, std::string Settings::*>) {
          // Text is stored as given. Rows without an address check, such as the unit folder,
          // accept any text here.
          if (row.check == Check::kAddress && !is_address(text))
            out.errors.push_back(refusal(row, text));
          else
            out.*member = text;
        } else if constexpr (std::is_same_v<Member, std::optional<bool> Settings::*>) {
          // The one kind of value that is passed over without an error: "yes" leaves the optional
          // as it was.
          if (text == "1" || text == "0") out.*member = text == "1";
        }
      },
      row.member);
}

// left in a column of its own, right wrapped at word ends beside it.
void add_column(std::string& out, std::string_view left, std::string_view right) {
  // The right text starts after 28 characters, and lines are kept within 79, which leaves 51 for
  // the text.
  constexpr std::size_t kColumn = 28;
  constexpr std::size_t kWidth = 79;
  out += "  ";
  out += left;
  std::size_t width = 2 + left.size();
  // A left text of up to 25 characters shares its line with the right one.
  // QUORVIA_FIRST_BYTE_TIMEOUT has 26, so 28 + 1 > 28 and the text starts on the next line. This
  // also keeps the unsigned subtraction below from wrapping.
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
    // The 1 is the blank before the word. The first word is exempt, since breaking there would
    // leave an empty line, and a word longer than the column runs over instead of being split.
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

// The row's default as --help gives it: a text member's own, else the row's words.
std::string default_text(const Setting& row) {
  // Asking a fresh Settings keeps the help in step with the member's initialiser. The row's words
  // serve where that is empty or the member is not a string.
  const auto* text = std::get_if<std::string Settings::*>(&row.member);
  if (text != nullptr && !(Settings{}.*(*text)).empty()) return Settings{}.*(*text);
  return std::string(row.default_text);
}

// "--help, -h, -?" from "--help -h -?"
std::string listed(std::string_view forms) {
  std::string out;
  for (char c : forms) out += c == ' ' ? std::string(", ") : std::string(1, c);
  return out;
}

}  // namespace

std::span<const Setting> settings() {
  // The table has static storage, so the span stays valid for the whole run.
  return kTable;
}

const char* process_variable(const char* name) {
  // The pointer belongs to the environment and may be invalidated by a later setenv or putenv;
  // parse_settings() copies the text before it asks for the next variable.
  return std::getenv(name);
}

Settings parse_settings(std::span<const std::string> args, const Environment& environment) {
  Settings out;
  for (const std::string& arg : args) read_argument(arg, out);
  // Done after the loop so that the flag covers both the backslash form and the switches that also
  // set a member.
  out.asks_for_registration = out.asks_for_registration || out.install || out.uninstall;
  for (const Setting& row : kTable) {
    if (row.kind != K::kSetting) continue;
    // The name is copied into a string because a string_view does not promise the terminating null
    // that the lookup needs.
    const char* text = environment(std::string(row.name).c_str());
    // A variable set to nothing counts as unset: QUORVIA_PORT= keeps the default and gives no
    // error.
    if (text != nullptr && *text != '\0') read_variable(row, text, out);
  }
  // These checks wait until all rows are read, as they compare members that different rows fill.
  // Port 0 cannot clash here, because the metrics and agent ports start at 1.
  if (out.metrics_port && out.metrics_port == out.port)
    out.errors.emplace_back("QUORVIA_METRICS_PORT must not be the application's port.");
  // An unset metrics port cannot match, since an empty optional differs from one that holds a
  // value.
  if (out.agent_port && (out.agent_port == out.port || out.agent_port == out.metrics_port))
    out.errors.emplace_back(
        "QUORVIA_AGENT_PORT must be a port of its own, neither the application's nor the "
        "metrics'.");
  // Tests the parsed members, not the variables: a drain time that was refused is unset here and
  // brings no second message.
  if (out.drain_seconds && !out.agent_port)
    out.errors.emplace_back(
        "QUORVIA_DRAIN_SECONDS needs QUORVIA_AGENT_PORT, through which the edges learn of the "
        "drain.");
  if (out.instance_tag && out.instance_index)
    out.errors.emplace_back("Set QUORVIA_INSTANCE_TAG or QUORVIA_INSTANCE_INDEX, not both.");
  return out;
}

Settings parse_settings(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's own name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_settings(args);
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
  // The order of the output is that of kTable, so moving a row moves its line in the help.
  for (const Setting& row : kTable) {
    if (row.kind == SettingKind::kSwitch) add_column(out, "-" + std::string(row.name), row.meaning);
    if (row.kind == SettingKind::kInfo) add_column(out, listed(row.forms), row.meaning);
  }
  out += "\nSettings:\n";
  for (const Setting& row : kTable) {
    if (row.kind != SettingKind::kSetting) continue;
    add_column(out, row.name, row.meaning);
    // An empty left text puts the accepted forms and the default under the meaning, in the same
    // column.
    add_column(out, "", std::string(row.forms) + "; default: " + default_text(row));
  }
  out += "\nAlso read from the environment:";
  std::size_t width = 33;
  for (const Setting& row : kTable) {
    if (row.kind != SettingKind::kEnvironment) continue;
    // A name is counted together with the blank before it. The new line starts with one blank,
    // hence the width of 1, and the blank added below makes the indent two.
    if (width + row.name.size() + 1 > 79) {
      out += "\n ";
      width = 1;
    }
    out += " ";
    out += row.name;
    width += row.name.size() + 1;
  }
  out +=
      "\n\nSIGINT and SIGTERM end it (SIGTERM after a drain, with QUORVIA_DRAIN_SECONDS);\n"
      "SIGHUP reads the decimal separator from the locale again. Start-up failures\n"
      "are appended to quorvia.err, beside a copy that may write there, else in the\n"
      "state folder. See quorvia(1).\n";
  return out;
}

}  // namespace quorvia::host
