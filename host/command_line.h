#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvia::host {

enum class Switch { kNoService, kInstall, kUninstall, kSilent, kLaunchBrowser, kMinimize };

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

 private:
  std::vector<std::string> args_;
};

}  // namespace quorvia::host
