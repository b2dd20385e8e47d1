#pragma once

namespace quorvia::host {

// A display to show windows on: DISPLAY or WAYLAND_DISPLAY names one that
// can be reached (or QT_QPA_PLATFORM leaves the choice to Qt).
bool display_available();

}  // namespace quorvia::host
