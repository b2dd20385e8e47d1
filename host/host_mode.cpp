/*
 * Chooses between service and desktop by a chain of early exits, where no_service outranks even a
 * request to register.
 */
#include "host/host_mode.h"

namespace quorvia::host {

HostMode choose_host_mode(const Settings& settings, bool systemd_booted,
                          const std::function<bool()>& unit_known) {
  if (settings.no_service || !systemd_booted) return HostMode::kDesktop;
  if (settings.asks_for_registration || unit_known()) return HostMode::kService;
  return HostMode::kDesktop;
}

}  // namespace quorvia::host
