#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/iw_control.h"

namespace quorvia::web {

class TIWAppForm;

// The tooltip text colour (clInfoText), 0xRRGGBB. A server has no desktop
// theme to ask, so this is the usual default.
inline constexpr std::uint32_t kInfoTextRgb = 0x000000;

// The colour the page sends for a stored colour, 0xRRGGBB, or nullopt for
// the browser's default (clNone, and system colours with no fixed value).
std::optional<std::uint32_t> resolve_color(TColor color) noexcept;

// The whole page of the form as it stands: its controls absolutely placed in
// page order, the fields showing their texts literally, a form posting to
// action_path, the press script, "history.go(1);", and an alert with exactly
// `alert` once the page has loaded.
std::string render_form_page(const TIWAppForm& form, std::string_view action_path,
                             std::optional<std::string_view> alert);

}  // namespace quorvia::web
