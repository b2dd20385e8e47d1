#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvia::host {

// What a person asks of the program instead of a start.
enum class InfoRequest { kNone, kHelp, kVersion };

// Everything the command line and the QUORVIA_ variables say, read once at
// start-up. The member initializers are the defaults.
struct Settings {
  // The switches: a whole argument, "-" or "/" and the switch's name,
  // letter case ignored ("/INSTALL", "-install", "/NoService").
  bool no_service = false;
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool launch_browser = false;
  bool minimize = false;
  // For choosing the host mode only: INSTALL or UNINSTALL, also when
  // introduced by a backslash ("\INSTALL"), which the members above ignore.
  bool asks_for_registration = false;
  // The first help or version request (--help, -h, -?, /h, --version ...).
  InfoRequest info_request = InfoRequest::kNone;
  // The arguments that are no switch, request or backslash registration, in
  // order; they change nothing.
  std::vector<std::string> unknown_arguments;

  std::optional<unsigned> port;              // unset: the controller's Port
  unsigned threads = 0;                      // 0: one per usable CPU
  unsigned keep_alive = 0;                   // seconds; 0: closed after each answer
  std::string max_connections;               // empty: all the descriptor limit allows
  unsigned max_connections_per_address = 0;  // 0: no bound
  unsigned first_byte_timeout = 5;           // seconds
  std::optional<unsigned> instance_tag;
  std::optional<unsigned> instance_index;  // the tag, as a pod's ordinal
  std::optional<unsigned> metrics_port;    // unset: no metrics listener
  std::string metrics_address = "127.0.0.1";
  std::optional<unsigned> agent_port;     // unset: no HAProxy agent
  std::optional<unsigned> drain_seconds;  // unset: SIGTERM ends every session at once
  std::string bound_ip;                   // empty: every local address
  std::string systemd_unit_dir;           // empty: systemd's search path
  std::optional<bool> systemd_booted;     // unset: systemd's own answer

  // One line for each value that is not one its row accepts, as "NAME must
  // be ..., not "TEXT"."; start-up ends when there is any.
  std::vector<std::string> errors;
};

enum class SettingKind {
  kSwitch,       // a command-line switch
  kInfo,         // a command-line request that starts nothing (help, version)
  kSetting,      // one of the program's own QUORVIA_ variables
  kEnvironment,  // a variable of the system's, read where it is used
};

// How a QUORVIA_ variable's value is read.
enum class Check {
  kAny,      // any text
  kRange,    // a decimal number from min to max
  kHexByte,  // two hexadecimal digits of either case
  kAddress,  // an IPv4 or IPv6 address
};

// Where a row's value goes in Settings; nothing for the environment rows.
using SettingMember = std::variant<std::monostate, bool Settings::*, InfoRequest,
                                   unsigned Settings::*, std::optional<unsigned> Settings::*,
                                   std::string Settings::*, std::optional<bool> Settings::*>;

// One row of the table of switches and settings that the command line is
// read by, --help prints and the manual page is held against. A new
// setting is a row here and a member of Settings.
struct Setting {
  SettingKind kind;
  // A switch's name as the manual writes it ("noservice"), which its forms
  // are made of; a variable's name.
  std::string_view name;
  SettingMember member;
  // A request's accepted arguments, blank-separated; a variable's accepted
  // values as --help shows them.
  std::string_view forms;
  std::string_view meaning;
  // What --help says of the default; for a text member with a default of
  // its own, that text is shown instead.
  std::string_view default_text;
  Check check = Check::kAny;
  unsigned min = 0;
  unsigned max = 0;
  // Completes "NAME must be ... from MIN to MAX, not "TEXT"." for kRange and
  // "NAME must be ..., not "TEXT"." otherwise.
  std::string_view must_be = {};
};

std::span<const Setting> settings();

// A variable's value, nullptr when unset.
using Environment = std::function<const char*(const char* name)>;
const char* process_variable(const char* name);

// The command line (without the program's own name) and the QUORVIA_
// variables, every value read by its row; an empty variable counts as
// unset.
Settings parse_settings(std::span<const std::string> args,
                        const Environment& environment = process_variable);
Settings parse_settings(int argc, const char* const* argv);

// The --help text, made from the table.
std::string usage_text();

}  // namespace quorvia::host
