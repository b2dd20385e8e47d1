/*
 * Tests the given conditions first, so unit_known(), which may throw, runs only when the switches
 * and systemd_booted leave the mode open.
 */
#include "host/host_mode.h"

namespace quorvia::host {

HostMode choose_host_mode(const CommandLine& command_line, bool systemd_booted,
                          const std::function<bool()>& unit_known) {
  if (command_line.has(Switch::kNoService) || !systemd_booted) return HostMode::kDesktop;
  if (command_line.asks_for_registration() || unit_known()) return HostMode::kService;
  return HostMode::kDesktop;
}

}  // namespace quorvia::host
