/*
 * Turns an ordinal's text into a one-byte tag and throws for everything else.
 */
#include "host/instance_index.h"

#include <charconv>
#include <string>

#include "host/failure_log.h"

namespace quorvia::host {

std::uint8_t tag_from_instance_index(std::string_view text) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12a" parses as 12 and the end check
  // refuses it; "-1" fails outright, as the type is unsigned.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw StartupError("QUORVIA_INSTANCE_INDEX must be a pod's ordinal, a decimal number, not \"" +
                       std::string(text) + "\".");
  if (value > 255)
    throw StartupError(
        "QUORVIA_INSTANCE_INDEX must be an ordinal from 0 to 255, which the tag's "
        "two hexadecimal digits hold, not \"" +
        std::string(text) + "\".");
  return static_cast<std::uint8_t>(value);
}

}  // namespace quorvia::host
