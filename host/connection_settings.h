#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host/settings.h"
#include "web/http/listener_limits.h"

namespace quorvia::host {

// The listener's cap on connections: `asked` (QUORVIA_MAX_CONNECTIONS, in
// decimal digits) when set, else all that `room` allows, `room` being what
// the descriptor limit `limit` leaves beside the program's own. Any other
// text, 0 or a cap beyond the room is a StartupError naming the setting and
// the limit, e.g. "QUORVIA_MAX_CONNECTIONS must be a number of connections
// from 1 to 19493, what the descriptor limit of 20000 leaves beside the
// program's own 507, not "30000"."
unsigned connection_cap(std::optional<std::string_view> asked, unsigned room, std::uint64_t limit);

// Raises the descriptor limit to its hard bound and sets `limits`' cap
// from it, its per-address bound and its first byte's timeout from the
// settings; `limits.threads` 0 becomes its default here (one per usable
// CPU, within the cgroup's CPU quota), which the cap's room depends on.
// Throws StartupError for a cap it cannot hold.
void apply_connection_settings(const Settings& settings, web::ListenerLimits& limits);

}  // namespace quorvia::host
