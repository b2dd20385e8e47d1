/*
 * Turns the process's descriptor limit and the connection settings into the bounds the listener
 * runs with. The order of steps matters: the limit is raised first, the thread count is settled
 * next, and only then is the room for connections worked out from both. connection_cap then either
 * hands out that whole room or checks the asked number against it.
 */
#include "host/connection_settings.h"

#include <charconv>
#include <string>
#include <system_error>

#include "host/failure_log.h"
#include "host/settings.h"
#include "web/http/cpu_quota.h"
#include "web/http/descriptor_limit.h"
#include "web/http/http_listener.h"

namespace quorvia::host {

unsigned connection_cap(std::optional<std::string_view> asked, unsigned room, std::uint64_t limit) {
  if (!asked) {
    if (room == 0)
      throw StartupError("The descriptor limit of " + std::to_string(limit) +
                         " leaves no room for connections.");
    return room;
  }
  unsigned long cap = 0;
  const char* end = asked->data() + asked->size();
  // from_chars skips no blanks and takes no sign, and an overflow comes back in ec. With a room of
  // 19493, "19493" passes, while "19494", "+5", "12x" and an empty text all throw.
  const auto [stop, ec] = std::from_chars(asked->data(), end, cap);
  if (ec != std::errc() || stop != end || cap == 0 || cap > room) {
    throw StartupError("QUORVIA_MAX_CONNECTIONS must be a number of connections from 1 to " +
                       std::to_string(room) + ", what the descriptor limit of " +
                       std::to_string(limit) + " leaves beside the program's own " +
                       std::to_string(limit - room) + ", not \"" + std::string(*asked) + "\".");
  }
  return static_cast<unsigned>(cap);
}

void apply_connection_settings(const Settings& settings, web::ListenerLimits& limits) {
  const std::uint64_t limit = web::raise_descriptor_limit();
  if (limits.threads == 0) limits.threads = web::threads_within_cpu_quota(web::usable_cpus());
  const unsigned threads = limits.threads;
  const std::string& asked = settings.max_connections;
  limits.max_connections =
      connection_cap(asked.empty() ? std::nullopt : std::optional<std::string_view>(asked),
                     web::connection_room(limit, threads), limit);
  limits.max_connections_per_address = settings.max_connections_per_address;
  limits.first_byte_timeout = std::chrono::seconds(settings.first_byte_timeout);
}

}  // namespace quorvia::host
