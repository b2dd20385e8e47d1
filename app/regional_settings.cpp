/*
 * Forwards to the number conversions, which keep the decimal separator themselves.
 */
#include "app/regional_settings.h"

#include "calculator/number_text.h"

namespace quorvia::app {

void read_regional_settings() {
  calculator::reload_decimal_separator_from_locale();
}

}  // namespace quorvia::app
