#pragma once

namespace quorvia::app {

// Reads the decimal separator from the locale again; every conversion from
// then on uses it. The runner calls it at start and when the regional
// settings change (SIGHUP).
void read_regional_settings();

}  // namespace quorvia::app
