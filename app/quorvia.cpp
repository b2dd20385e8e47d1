/*
 * Lays out the calculator page from compile-time tables and ties each button to one operation. The
 * constructor gives each control its row of kEdits or kButtons, and a button row's OnClick is a
 * plain function made by bound, which casts the form back to TQuorvia and calls the handler. The
 * handler passes its operation to run_operation, which wraps the form in a PageFields, so the
 * operation reads and writes the edits' Text without knowing the web classes. A CalcFault is not
 * caught on this path; fault_text and fault_kind translate one into the words and kind name to
 * report.
 */
#include "app/quorvia.h"

#include <array>

#include "calculator/calc_fault.h"
#include "calculator/operations.h"

namespace quorvia::app {

using namespace quorvia::web;

namespace {

namespace calc = quorvia::calculator;

// The handler as a button stores it: the form it belongs to is passed in.
template <void (TQuorvia::*Handler)(TIWButton&)>
void bound(TIWAppForm& form, TIWButton& sender) {
  (static_cast<TQuorvia&>(form).*Handler)(sender);
}

// The edits use this font as it stands; make_button takes a copy and changes only the colour.
constexpr TIWFont kFont{.Color = clNone, .Size = 10, .Enabled = true, .Style = 0};

// The controls have to fit inside this size: the last button column ends at 160 + 41 = 201, the
// same right edge as the edits' 16 + 185, and the lowest row ends at 272 + 33 = 305.
constexpr TIWFormSettings kForm{
    .Name = "Quorvia",
    .Left = 0,
    .Top = 0,
    .Width = 215,
    .Height = 322,
    .Title = "",
    .BackgroundColor = clNone,
    .TextColor = clNone,
    .BackgroundFixed = false,
    .HandleTabs = false,
    .ShowHint = false,
    .DesignLeft = 314,
    .DesignTop = 127,
};

// Takes as parameters only what differs between the edits. The name is used twice, for the control
// and as its FriendlyName. The settings hold string_views, so the names must outlive the table, as
// string literals do.
constexpr TIWEditSettings make_edit(std::string_view name, std::string_view accessible_name,
                                    int top, int tab_order, bool show_hint, bool parent_show_hint) {
  return {
      .Control = {.Kind = ControlKind::Edit,
                  .Name = name,
                  .Left = 16,
                  .Top = top,
                  .Width = 185,
                  .Height = 30,
                  .TabOrder = tab_order,
                  .ZIndex = 0,
                  .Visible = true,
                  .Enabled = true,
                  .Hint = "",
                  .ShowHint = show_hint,
                  .ParentShowHint = parent_show_hint,
                  .Font = kFont},
      .Text = "",
      .FriendlyName = name,
      .AccessibleName = accessible_name,
      .BGColor = clNone,
      .DoSubmitValidation = true,
      .Editable = true,
      .MaxLength = 0,
      .ReadOnly = false,
      .Required = false,
      .PasswordPrompt = false,
  };
}

// TabOrder 1 to 3 fills the gap between "+" at 0 and "-" at 4 in kButtons; together the two tables
// use each number from 0 to 22 once.
constexpr std::array<TIWEditSettings, 3> kEdits{
    make_edit("IWEdit1", "First operand", 8, 1, true, false),
    make_edit("IWEdit2", "Second operand", 40, 2, false, true),
    make_edit("IWEdit3", "Result", 72, 3, false, true),
};

// Fixes the size at 41 by 33, which on the table's steps of 48 across and 40 down leaves a gap of
// 7 both ways. The click handler is a plain function pointer with no captured form, so one
// constant table can serve every instance of the page.
constexpr TIWButtonSettings make_button(std::string_view name, std::string_view caption, int left,
                                        int top, int tab_order, TColor color, TColor font_color,
                                        TNotifyEvent on_click) {
  // A copy, because kFont is constant and shared; "Sin", for example, gets clInfoText without
  // affecting the other buttons.
  TIWFont font = kFont;
  font.Color = font_color;
  return {
      .Control = {.Kind = ControlKind::Button,
                  .Name = name,
                  .Left = left,
                  .Top = top,
                  .Width = 41,
                  .Height = 33,
                  .TabOrder = tab_order,
                  .ZIndex = 0,
                  .Visible = true,
                  .Enabled = true,
                  .Hint = "",
                  .ShowHint = false,
                  .ParentShowHint = true,
                  .Font = font},
      .Caption = caption,
      .Color = color,
      .ButtonType = TIWButtonType::btButton,
      .DoSubmitValidation = true,
      .Confirmation = "",
      .HotKey = 0,
      .OnClick = on_click,
  };
}

// clang-format off
constexpr std::array<TIWButtonSettings, 20> kButtons{
    make_button("IWButton1",  "+",     16,  112, 0,  clBtnFace, clNone,     &bound<&TQuorvia::IWButton1Click>),
    make_button("IWButton2",  "-",     64,  112, 4,  clBtnFace, clNone,     &bound<&TQuorvia::IWButton2Click>),
    make_button("IWButton3",  "*",     112, 112, 5,  clBtnFace, clNone,     &bound<&TQuorvia::IWButton3Click>),
    make_button("IWButton4",  "/",     160, 112, 6,  clBtnFace, clNone,     &bound<&TQuorvia::IWButton4Click>),
    make_button("IWButton5",  "Sqr",   16,  152, 7,  clBtnFace, clNone,     &bound<&TQuorvia::IWButton5Click>),
    make_button("IWButton6",  "Sqrt",  64,  152, 8,  clBtnFace, clNone,     &bound<&TQuorvia::IWButton6Click>),
    make_button("IWButton7",  "Fact",  112, 152, 9,  clBtnFace, clNone,     &bound<&TQuorvia::IWButton7Click>),
    make_button("IWButton8",  "Div",   160, 152, 10, clBtnFace, clNone,     &bound<&TQuorvia::IWButton8Click>),
    make_button("IWButton9",  "Mod",   16,  192, 11, clBtnFace, clNone,     &bound<&TQuorvia::IWButton9Click>),
    make_button("IWButton10", "Ln",    64,  192, 12, clBtnFace, clNone,     &bound<&TQuorvia::IWButton10Click>),
    make_button("IWButton11", "SqrX",  112, 192, 13, clBtnFace, clNone,     &bound<&TQuorvia::IWButton11Click>),
    make_button("IWButton12", "Exp",   160, 192, 14, clBtnFace, clNone,     &bound<&TQuorvia::IWButton12Click>),
    make_button("IWButton13", "Sin",   16,  232, 15, clBtnFace, clInfoText, &bound<&TQuorvia::IWButton13Click>),
    make_button("IWButton14", "Cos",   64,  232, 16, clBtnFace, clNone,     &bound<&TQuorvia::IWButton14Click>),
    make_button("IWButton15", "Tg",    112, 232, 17, clBtnFace, clNone,     &bound<&TQuorvia::IWButton15Click>),
    make_button("IWButton16", "Ctg",   160, 232, 18, clBtnFace, clNone,     &bound<&TQuorvia::IWButton16Click>),
    make_button("IWButton17", "Sum",   16,  272, 19, clBtnFace, clNone,     &bound<&TQuorvia::IWButton17Click>),
    make_button("IWButton18", "Log10", 64,  272, 20, clBtnFace, clNone,     &bound<&TQuorvia::IWButton18Click>),
    make_button("IWButton19", "Pi",    112, 272, 21, clBtnFace, clNone,     &bound<&TQuorvia::IWButton19Click>),
    make_button("IWButton20", "Clear", 160, 272, 22, clSilver,  clNone,     &bound<&TQuorvia::IWButton20Click>),
};
// clang-format on

// The operations' view of the page: the three fields' Text.
class PageFields final : public calc::Fields {
 public:
  // Keeps only a reference, so the form must outlive this object.
  explicit PageFields(TQuorvia& form) : form_(form) {}
  // Returns a reference, not a copy: an operation that still needs the old text after set_text on
  // the same field must copy it first.
  const calc::FieldText& text(calc::Field field) const override { return edit(field).Text(); }
  // Taken by value and moved on, so a caller that gives up its string pays for no copy.
  void set_text(calc::Field field, calc::FieldText text) override {
    edit(field).set_text(std::move(text));
  }

 private:
  // Const, yet it returns an edit that can be changed: constness of this object does not extend to
  // the form behind the reference. That lets text and set_text share one mapping from field to
  // control.
  TIWEdit& edit(calc::Field field) const {
    switch (field) {
      case calc::Field::Edit1: return form_.IWEdit1;
      case calc::Field::Edit2: return form_.IWEdit2;
      // Leaves the switch for the final return, so every path yields an edit without a default
      // case that would hide an unlisted enumerator from compiler warnings.
      case calc::Field::Edit3: break;
    }
    return form_.IWEdit3;
  }
  TQuorvia& form_;
};

// The outcome (written or quietly nothing) needs no answer of its own: the
// page shows the fields as they now are either way.
void run_operation(TQuorvia& form, calc::Outcome (*operation)(calc::Fields&)) {
  // Made anew for each press and gone when the operation returns or throws; a fault passes through
  // to whoever called the handler.
  PageFields fields(form);
  operation(fields);
}

}  // namespace

// Members are constructed in the order the class declares them, whatever order is written here, so
// the list follows the header and IWButton2 comes after IWButton12. The row index is the button's
// number less one: IWButton13 takes kButtons[12], the "Sin" row. A wrong index would give a
// control another button's caption, place and handler.
TQuorvia::TQuorvia()
    : TIWAppForm(kForm),
      IWButton1(*this, kButtons[0]),
      IWEdit1(*this, kEdits[0]),
      IWEdit2(*this, kEdits[1]),
      IWEdit3(*this, kEdits[2]),
      IWButton3(*this, kButtons[2]),
      IWButton4(*this, kButtons[3]),
      IWButton5(*this, kButtons[4]),
      IWButton6(*this, kButtons[5]),
      IWButton7(*this, kButtons[6]),
      IWButton8(*this, kButtons[7]),
      IWButton9(*this, kButtons[8]),
      IWButton10(*this, kButtons[9]),
      IWButton11(*this, kButtons[10]),
      IWButton12(*this, kButtons[11]),
      IWButton2(*this, kButtons[1]),
      IWButton13(*this, kButtons[12]),
      IWButton14(*this, kButtons[13]),
      IWButton15(*this, kButtons[14]),
      IWButton16(*this, kButtons[15]),
      IWButton17(*this, kButtons[16]),
      IWButton18(*this, kButtons[17]),
      IWButton19(*this, kButtons[18]),
      IWButton20(*this, kButtons[19]) {}

// The pointer form of dynamic_cast gives null for other exceptions, which then go to the base
// class. message() is used instead of what() because a string built from a char pointer stops at
// the first NUL, which would cut short a message quoting such a field.
std::string TQuorvia::fault_text(const std::exception& fault) const {
  if (const auto* calc_fault = dynamic_cast<const calc::CalcFault*>(&fault)) {
    return calc_fault->message();
  }
  return TIWAppForm::fault_text(fault);
}

// For a CalcFault the view points at a string literal from fault_kind_name, so it stays valid
// after the exception is destroyed.
std::string_view TQuorvia::fault_kind(const std::exception& fault) const {
  if (const auto* calc_fault = dynamic_cast<const calc::CalcFault*>(&fault)) {
    return calc::fault_kind_name(calc_fault->kind());
  }
  return TIWAppForm::fault_kind(fault);
}

// The sender is ignored here and in the handlers below, since each button has a handler of its own
// and the operation is chosen by the function passed on.
void TQuorvia::IWButton1Click(TIWButton&) {
  run_operation(*this, calc::add);
}
void TQuorvia::IWButton2Click(TIWButton&) {
  run_operation(*this, calc::subtract);
}
void TQuorvia::IWButton3Click(TIWButton&) {
  run_operation(*this, calc::multiply);
}
// A near-zero operand can end this one quietly, leaving the fields as they were and raising no
// fault.
void TQuorvia::IWButton4Click(TIWButton&) {
  run_operation(*this, calc::divide);
}
void TQuorvia::IWButton5Click(TIWButton&) {
  run_operation(*this, calc::square);
}
void TQuorvia::IWButton6Click(TIWButton&) {
  run_operation(*this, calc::square_root);
}
void TQuorvia::IWButton7Click(TIWButton&) {
  run_operation(*this, calc::fact);
}
void TQuorvia::IWButton8Click(TIWButton&) {
  run_operation(*this, calc::int_div);
}
void TQuorvia::IWButton9Click(TIWButton&) {
  run_operation(*this, calc::int_mod);
}
void TQuorvia::IWButton10Click(TIWButton&) {
  run_operation(*this, calc::ln);
}
// "SqrX" runs power, whereas "Sqr" runs square.
void TQuorvia::IWButton11Click(TIWButton&) {
  run_operation(*this, calc::power);
}
// The calc:: prefix matters for exp, sin, cos and log10, whose bare names could also find the C
// library's functions.
void TQuorvia::IWButton12Click(TIWButton&) {
  run_operation(*this, calc::exp);
}
void TQuorvia::IWButton13Click(TIWButton&) {
  run_operation(*this, calc::sin);
}
void TQuorvia::IWButton14Click(TIWButton&) {
  run_operation(*this, calc::cos);
}
void TQuorvia::IWButton15Click(TIWButton&) {
  run_operation(*this, calc::tg);
}
void TQuorvia::IWButton16Click(TIWButton&) {
  run_operation(*this, calc::ctg);
}
void TQuorvia::IWButton17Click(TIWButton&) {
  run_operation(*this, calc::sum);
}
void TQuorvia::IWButton18Click(TIWButton&) {
  run_operation(*this, calc::log10);
}
void TQuorvia::IWButton19Click(TIWButton&) {
  run_operation(*this, calc::pi);
}
// Clearing goes through the same Fields interface as the arithmetic instead of touching the edits
// directly, so the page and the batch protocol can share the operation.
void TQuorvia::IWButton20Click(TIWButton&) {
  run_operation(*this, calc::clear);
}

}  // namespace quorvia::app
