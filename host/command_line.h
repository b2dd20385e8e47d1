#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvia::host {

enum class Switch { kNoService, kInstall, kUninstall, kSilent, kLaunchBrowser, kMinimize };

// What a person asks of the program instead of a start.
enum class InfoRequest { kNone, kHelp, kVersion };

// The program's switches, read by the forms of the table in host/settings.h.
// A switch is a whole argument: "-" or "/" and the switch's name, letter case
// ignored ("/INSTALL", "-install", "/NoService"). Anything else on the
// command line changes nothing; unknown_arguments() names it.
class CommandLine {
 public:
  CommandLine() = default;
  // args excludes the program's own name.
  explicit CommandLine(std::vector<std::string> args);
  static CommandLine from_main(int argc, const char* const* argv);

  bool has(Switch s) const;
  // For choosing the host mode only: INSTALL and UNINSTALL also count when
  // introduced by a backslash ("\INSTALL"), which has() does not accept.
  bool asks_for_registration() const;
  // The first help or version request (--help, -h, -?, /h, --version ...),
  // letter case ignored like every switch.
  InfoRequest info_request() const;
  // The arguments that are no switch, request or backslash registration.
  std::vector<std::string> unknown_arguments() const;

 private:
  std::vector<std::string> args_;
};

}  // namespace quorvia::host
