#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvia::host {

enum class Switch { kNoService, kInstall, kUninstall, kSilent, kLaunchBrowser, kMinimize };

// What a person asks of the program instead of a start.
enum class InfoRequest { kNone, kHelp, kVersion };

// The program's switches. A switch is a whole argument: "-" or "/" and the
// switch's name, letter case ignored ("/INSTALL", "-install", "/NoService").
// Anything else on the command line is ignored.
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
  // The first of --help, -h, -help, /help (usage) or --version, -version,
  // /version; the one-letter and double-dash forms are exact, the switch
  // forms ignore case like every switch.
  InfoRequest info_request() const;

 private:
  std::vector<std::string> args_;
};

}  // namespace quorvia::host
