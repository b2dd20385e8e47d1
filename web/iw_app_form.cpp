/*
 * Applies one submitted press to a form's controls and runs the handler of the button it names.
 * The texts go into the fields first, then the target is looked up and called, so a handler sees
 * the whole submission. A std::exception on the way is turned into the returned text by the
 * virtual fault_text, which a derived form can replace.
 */
#include "web/iw_app_form.h"

#include <exception>

#include "web/ascii.h"
#include "web/metrics_catalog.h"

namespace quorvia::web {

namespace {

// The first value under this name, ignoring case.
const std::string* find_value(const Submission& submitted, std::string_view name) {
  // The pointer returned refers into submitted and holds only while that list is unchanged.
  for (const auto& [key, value] : submitted) {
    if (equal_ignoring_case(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

TIWAppForm::~TIWAppForm() = default;

TIWControl* TIWAppForm::find_control(std::string_view name) noexcept {
  for (TIWControl& c : controls()) {
    if (equal_ignoring_case(c.name(), name)) return &c;
  }
  return nullptr;
}

std::optional<std::string> TIWAppForm::process_submission(const Submission& submitted,
                                                          const FormMetrics* metrics) {
  const std::string* action = find_value(submitted, "IW_Action");
  const std::string* action_param = find_value(submitted, "IW_ActionParam");
  const std::string_view action_name = action ? std::string_view(*action) : std::string_view();
  if (action_name.empty() && (action_param == nullptr || action_param->empty())) {
    return std::nullopt;
  }
  try {
    // Every field first: a handler may read any of them, the result field
    // included.
    for (TIWControl& c : controls()) {
      TIWEdit* edit = as_edit(c);
      if (edit == nullptr || !edit->sends_text()) continue;
      const std::string* value = find_value(submitted, edit->name());
      edit->set_text(value ? *value : std::string());
    }
    // Reached with an empty name when only IW_ActionParam was filled: the fields are updated, but
    // no handler runs.
    if (action_name.empty()) return std::nullopt;
    TIWControl* target = find_control(action_name);
    if (target == nullptr) return std::string(kCannotFindSubmitComponent);
    if (TIWButton* button = as_button(*target)) {
      // Counted before the handler runs, so a press whose handler throws counts here and again as
      // a fault.
      if (metrics != nullptr) metrics->presses.with(button->Caption()).add();
      if (TNotifyEvent handler = button->OnClick()) handler(*this, *button);
    }
  } catch (const std::exception& fault) {
    // The one place a handler's failure becomes what the user reads.
    if (metrics != nullptr) metrics->faults.with(fault_kind(fault)).add();
    // Nothing is rolled back: fields set before the fault keep their new text.
    return fault_text(fault);
  }
  return std::nullopt;
}

std::string TIWAppForm::fault_text(const std::exception& fault) const {
  return fault.what();
}

std::string_view TIWAppForm::fault_kind(const std::exception& /*fault*/) const {
  return "other";
}

}  // namespace quorvia::web
