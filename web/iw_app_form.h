#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/form_decoding.h"
#include "web/iw_control.h"

namespace quorvia::web {

struct FormMetrics;

// What a form stores about itself.
struct TIWFormSettings {
  std::string_view Name;
  int Left = 0;
  int Top = 0;
  int Width = 0;  // the design rectangle; controls keep their place regardless
  int Height = 0;
  std::string_view Title;  // empty: the page has no title
  TColor BackgroundColor = clNone;
  TColor TextColor = clNone;
  bool BackgroundFixed = false;
  bool HandleTabs = false;
  bool ShowHint = false;  // inherited by controls with ParentShowHint
  int DesignLeft = 0;     // place in the design tool only
  int DesignTop = 0;
};

// Message of a press naming no control of the page.
inline constexpr std::string_view kCannotFindSubmitComponent = "Cannot find submit component.";

// An application form: a page of controls that are members of the derived
// class, listed in page order by its TIWControlList. Neither copyable nor movable, since the
// controls link into it.
class TIWAppForm : public TIWControlList {
 public:
  explicit TIWAppForm(const TIWFormSettings& settings) noexcept : settings_(&settings) {}
  virtual ~TIWAppForm();
  TIWAppForm(const TIWAppForm&) = delete;
  TIWAppForm& operator=(const TIWAppForm&) = delete;

  const TIWFormSettings& form_settings() const noexcept { return *settings_; }

  // Takes over a press as the event dispatch says: IW_Action and
  // IW_ActionParam taken out (names matched ignoring case; the first of
  // each counts); both empty -> nothing applied, nothing called; else every
  // editable field, in page order, gets the value submitted under its name
  // (matched ignoring case, first one counts; missing -> empty text), all
  // before any handler runs; then the control named by IW_Action (ignoring
  // case): a button -> its OnClick; a field -> nothing; none -> "Cannot find
  // submit component.". Any std::exception leaving the take-over or a handler
  // is caught here, and fault_text() of it becomes the alert text. Returns the
  // alert text, if any. With metrics, a press of a button is counted by its
  // caption and a caught fault by fault_kind().
  std::optional<std::string> process_submission(const Submission& submitted,
                                                const FormMetrics* metrics = nullptr);

  // The control of this name, ignoring case, or nullptr.
  TIWControl* find_control(std::string_view name) noexcept;

 protected:
  // The alert text of a failure: what() here. A form whose handlers throw
  // faults that keep their message as a std::string returns that instead,
  // since what() ends at the first NUL of a message quoting a field's text.
  virtual std::string fault_text(const std::exception& fault) const;
  // The kind a fault is counted under; one of a small fixed set, since each
  // becomes a series of its own. "other" here.
  virtual std::string_view fault_kind(const std::exception& fault) const;

 private:
  const TIWFormSettings* settings_;
};

// A "class" in the sense the runner is handed one: something that makes a
// new instance of it, e.g. construct<TQuorvia, TIWAppForm>.
using FormClass = std::unique_ptr<TIWAppForm> (*)();

template <class T, class Base>
std::unique_ptr<Base> construct() {
  return std::make_unique<T>();
}

}  // namespace quorvia::web
