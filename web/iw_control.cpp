#include "web/iw_control.h"

#include <cassert>

namespace quorvia::web {

TIWControl::TIWControl(TIWControlList& owner, const TIWControlSettings& settings) noexcept
    : settings_(&settings) {
  owner.insert(*this);
}

void TIWControlList::insert(TIWControl& control) noexcept {
  // After every control of the same or a lower TabOrder, so ties keep the
  // order of construction, that is, of declaration.
  TIWControl** link = &first_;
  while (*link != nullptr && (*link)->TabOrder() <= control.TabOrder()) link = &(*link)->next_;
  control.next_ = *link;
  *link = &control;
}

TIWEdit::TIWEdit(TIWControlList& owner, const TIWEditSettings& settings)
    : TIWControl(owner, settings.Control), text_(settings.Text) {
  assert(settings.Control.Kind == ControlKind::Edit);
}

TIWButton::TIWButton(TIWControlList& owner, const TIWButtonSettings& settings) noexcept
    : TIWControl(owner, settings.Control) {
  assert(settings.Control.Kind == ControlKind::Button);
}

}  // namespace quorvia::web
