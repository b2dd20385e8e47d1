#pragma once

#include <functional>

#include "host/settings.h"

namespace quorvia::host {

enum class HostMode { kService, kDesktop };

// Service mode when the command line has no "noservice", the system runs
// systemd, and either the command line asks to (un)register the service or
// the service manager knows the unit. unit_known is asked only when it
// decides the outcome; it throws when the manager cannot be opened, and that
// failure ends start-up.
HostMode choose_host_mode(const Settings& settings, bool systemd_booted,
                          const std::function<bool()>& unit_known);

}  // namespace quorvia::host
