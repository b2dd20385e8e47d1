#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvia::host {

enum class SettingKind {
  kSwitch,       // a command-line switch
  kInfo,         // a command-line request that starts nothing (help, version)
  kSetting,      // one of the program's own QUORVIA_ variables
  kEnvironment,  // a variable of the system's that the program reads
};

// How a QUORVIA_ variable's value is checked before it is used.
enum class Check {
  kAny,      // any text
  kRange,    // a decimal number from min to max
  kHexByte,  // two hexadecimal digits of either case
  kAddress,  // an IPv4 or IPv6 address
};

// One row of the table of switches and settings that the command line is
// read by, --help prints and the manual page is held against.
struct Setting {
  SettingKind kind;
  // A switch's name as the manual writes it ("noservice"); a variable's name.
  std::string_view name;
  // A switch's or request's accepted arguments, blank-separated, all compared
  // ignoring letter case; a variable's accepted values.
  std::string_view forms;
  std::string_view meaning;
  std::string_view default_text;
  Check check = Check::kAny;
  unsigned long min = 0;
  unsigned long max = 0;
  // Completes "NAME must be ... from MIN to MAX, not "TEXT"." for kRange and
  // "NAME must be ..., not "TEXT"." otherwise.
  std::string_view must_be = {};
};

std::span<const Setting> settings();
// The row of that name; a name not in the table is a fault of the program.
const Setting& setting(std::string_view name);

// A QUORVIA_ variable's value checked against its row: nothing when unset or
// empty; a StartupError naming the variable and its value when the value is
// not one the row accepts. number_setting decodes kRange and kHexByte rows.
std::optional<std::string> text_setting(std::string_view name);
std::optional<unsigned long> number_setting(std::string_view name);
// Every QUORVIA_ variable checked at once, so that a bad value ends start-up
// before anything is served.
void check_settings();

// The --help text, made from the table.
std::string usage_text();

}  // namespace quorvia::host
