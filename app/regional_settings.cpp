#include "app/regional_settings.h"

#include "calculator/number_text.h"

namespace quorvia::app {

void read_regional_settings() {
  calculator::ReloadDecimalSeparatorFromLocale();
}

}  // namespace quorvia::app
