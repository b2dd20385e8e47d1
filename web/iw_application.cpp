#include "web/iw_application.h"

#include <utility>

#include "web/iw_app_form.h"

namespace quorvia::web {

TIWApplication::TIWApplication(const SessionIdentifier& identifier, TIWBrowser browser,
                               std::chrono::steady_clock::time_point now)
    : identifier_(identifier), browser_(browser), last_activity_(now) {}

// The record goes before the page even when a session is simply destroyed.
TIWApplication::~TIWApplication() {
  release();
}

void TIWApplication::set_main_form(std::unique_ptr<TIWAppForm> form) noexcept {
  main_form_ = std::move(form);
}

void TIWApplication::release() noexcept {
  SessionData.reset();
  main_form_.reset();
}

}  // namespace quorvia::web
