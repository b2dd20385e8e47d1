#include "web/iw_control.h"

#include <cassert>

#include "web/iw_app_form.h"

namespace quorvia::web {

TIWControl::TIWControl(TIWAppForm& owner, const TIWControlSettings& settings) noexcept
    : settings_(&settings) {
  owner.insert_control(*this);
}

TIWEdit::TIWEdit(TIWAppForm& owner, const TIWEditSettings& settings)
    : TIWControl(owner, settings.Control), text_(settings.Text) {
  assert(settings.Control.Kind == ControlKind::Edit);
}

TIWButton::TIWButton(TIWAppForm& owner, const TIWButtonSettings& settings) noexcept
    : TIWControl(owner, settings.Control) {
  assert(settings.Control.Kind == ControlKind::Button);
}

}  // namespace quorvia::web
