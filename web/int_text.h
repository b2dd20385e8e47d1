#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvia::web {

// Reads a whole text as a 32-bit signed integer: blanks before, one optional
// sign, then decimal digits within the 32-bit range, or a hexadecimal pattern
// of at most 8 significant digits after "$", "x", "X", "0x" or "0X" (taken as
// two's complement: "$FFFFFFFF" -> -1). Nothing may follow; the text ends at
// its first NUL. nullopt when the text is not such a number.
// The web layer reads tracks and browser versions this way, as the
// application reads its integer fields, without depending on the
// application.
std::optional<std::int32_t> read_int_text(std::string_view text) noexcept;

}  // namespace quorvia::web
