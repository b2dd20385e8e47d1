#pragma once

#include <functional>
#include <string>

namespace quorvia::host {

// Reads one environment variable; nullptr when it is unset.
using Environment = std::function<const char*(const char* name)>;
Environment process_environment();

// The home folder the user database gives the process's user; "" when none.
std::string database_home();

// Where the program's own file with this extension (".err", ".iwb") goes.
// A copy run from a folder it may write, outside the package manager's
// folders, keeps it beside the executable, as a build or unpacked folder
// expects. An installed copy never writes beside itself: the first of these
// that is an absolute path and can be made a folder is used:
//   $STATE_DIRECTORY (its first entry: systemd's StateDirectory=)
//   $XDG_STATE_HOME/quorvia
//   $HOME/.local/state/quorvia
//   HOME_OF_THE_USER_DATABASE/.local/state/quorvia
// "" when none can: the caller then tells standard error instead.
std::string state_file(const std::string& executable, const char* extension, const Environment& env,
                       const std::string& fallback_home);

}  // namespace quorvia::host
