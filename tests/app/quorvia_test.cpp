/*
 * Tests the calculator form by itself, with no listener or session: a form is built, given
 * submissions through process_submission() and read back through its controls. The table of
 * expected buttons ties the tests together, as its names find controls and serve as actions, its
 * captions find the calculator's operations, and its order gives the page order. Answers are
 * checked both against the calculator run on plain fields and against fixed texts. The last test
 * renders the page and searches its markup for labels, order and colours.
 */
#include "app/quorvia.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "calculator/operations.h"
#include "web/page_renderer.h"

namespace quorvia::app {
namespace {

using namespace quorvia::web;
using namespace std::string_literals;

// What one button must look like. The buttons stand four to a row, 48 pixels apart across and 40
// down from (16, 112): the seventh, in the second row and third column, is at 16 + 2 * 48 = 112
// and 112 + 40 = 152.
struct ButtonRow {
  std::string_view name;
  std::string_view caption;
  int left;
  int top;
  int tab_order;
  TColor color;
  TColor font_color;
};

// The page's buttons as designed.
constexpr ButtonRow kButtons[] = {
    {"IWButton1", "+", 16, 112, 0, clBtnFace, clNone},
    {"IWButton2", "-", 64, 112, 4, clBtnFace, clNone},
    {"IWButton3", "*", 112, 112, 5, clBtnFace, clNone},
    {"IWButton4", "/", 160, 112, 6, clBtnFace, clNone},
    {"IWButton5", "Sqr", 16, 152, 7, clBtnFace, clNone},
    {"IWButton6", "Sqrt", 64, 152, 8, clBtnFace, clNone},
    {"IWButton7", "Fact", 112, 152, 9, clBtnFace, clNone},
    {"IWButton8", "Div", 160, 152, 10, clBtnFace, clNone},
    {"IWButton9", "Mod", 16, 192, 11, clBtnFace, clNone},
    {"IWButton10", "Ln", 64, 192, 12, clBtnFace, clNone},
    {"IWButton11", "SqrX", 112, 192, 13, clBtnFace, clNone},
    {"IWButton12", "Exp", 160, 192, 14, clBtnFace, clNone},
    {"IWButton13", "Sin", 16, 232, 15, clBtnFace, clInfoText},
    {"IWButton14", "Cos", 64, 232, 16, clBtnFace, clNone},
    {"IWButton15", "Tg", 112, 232, 17, clBtnFace, clNone},
    {"IWButton16", "Ctg", 160, 232, 18, clBtnFace, clNone},
    {"IWButton17", "Sum", 16, 272, 19, clBtnFace, clNone},
    {"IWButton18", "Log10", 64, 272, 20, clBtnFace, clNone},
    {"IWButton19", "Pi", 112, 272, 21, clBtnFace, clNone},
    {"IWButton20", "Clear", 160, 272, 22, clSilver, clNone},
};

// The properties that differ come from the table; the rest must be the same for all twenty
// buttons. The null checks are fatal because the lines after them use the pointers.
TEST(TQuorvia, ButtonsAreStoredAsDesigned) {
  TQuorvia form;
  for (const ButtonRow& row : kButtons) {
    SCOPED_TRACE(row.name);
    TIWControl* control = form.find_control(row.name);
    ASSERT_NE(control, nullptr);
    const TIWButton* b = as_button(*control);
    ASSERT_NE(b, nullptr);
    const TIWButtonSettings& s = b->button_settings();
    EXPECT_EQ(b->name(), row.name);
    EXPECT_EQ(b->Caption(), row.caption);
    EXPECT_EQ(b->Left(), row.left);
    EXPECT_EQ(b->Top(), row.top);
    EXPECT_EQ(b->Width(), 41);
    EXPECT_EQ(b->Height(), 33);
    EXPECT_EQ(b->TabOrder(), row.tab_order);
    EXPECT_EQ(b->Color(), row.color);
    EXPECT_EQ(b->Font().Color, row.font_color);
    EXPECT_EQ(b->Font().Size, 10);
    EXPECT_TRUE(b->Font().Enabled);
    EXPECT_EQ(b->Font().Style, 0);
    EXPECT_EQ(b->ZIndex(), 0);
    EXPECT_EQ(s.ButtonType, TIWButtonType::btButton);
    EXPECT_TRUE(s.DoSubmitValidation);
    EXPECT_TRUE(s.Control.Enabled && s.Control.Visible);
    EXPECT_TRUE(s.Confirmation.empty());
    EXPECT_EQ(s.HotKey, 0);
    // Shows that a handler is bound, though not which one; EachButtonRunsItsOperation settles
    // that.
    EXPECT_NE(b->OnClick(), nullptr);
  }
}

TEST(TQuorvia, FieldsAreStoredAsDesignedAndStartEmpty) {
  TQuorvia form;
  // The pointers refer to members of the form above, which has to outlive this list.
  const std::tuple<const TIWEdit*, int, std::string_view> fields[] = {
      {&form.IWEdit1, 8, "First operand"},
      {&form.IWEdit2, 40, "Second operand"},
      {&form.IWEdit3, 72, "Result"}};
  int tab_order = 1;
  for (const auto& [edit, top, accessible_name] : fields) {
    SCOPED_TRACE(edit->name());
    const TIWEditSettings& s = edit->edit_settings();
    EXPECT_EQ(edit->Left(), 16);
    EXPECT_EQ(edit->Top(), top);
    EXPECT_EQ(edit->Width(), 185);
    EXPECT_EQ(edit->Height(), 30);
    // The fields take tab orders 1, 2 and 3, the gap between the first button's 0 and the second's
    // 4. The macro evaluates its arguments once, so the increment in it is sound.
    EXPECT_EQ(edit->TabOrder(), tab_order++);
    EXPECT_EQ(edit->FriendlyName(), edit->name());
    EXPECT_EQ(edit->AccessibleName(), accessible_name);
    EXPECT_EQ(edit->ZIndex(), 0);
    EXPECT_EQ(s.BGColor, clNone);
    EXPECT_TRUE(s.DoSubmitValidation && s.Editable);
    EXPECT_EQ(edit->Font().Color, clNone);
    EXPECT_EQ(edit->Font().Size, 10);
    EXPECT_TRUE(edit->Font().Enabled);
    EXPECT_EQ(s.MaxLength, 0);
    EXPECT_FALSE(s.ReadOnly || s.Required || s.PasswordPrompt);
    EXPECT_EQ(edit->Text(), "");
  }
  EXPECT_TRUE(form.IWEdit1.settings().ShowHint);
  EXPECT_FALSE(form.IWEdit1.settings().ParentShowHint);
  const TIWFormSettings& f = form.form_settings();
  EXPECT_EQ(f.Name, "Quorvia");
  EXPECT_EQ(std::pair(f.Width, f.Height), std::pair(215, 322));
  EXPECT_EQ(std::pair(f.DesignLeft, f.DesignTop), std::pair(314, 127));
  EXPECT_TRUE(f.Title.empty());
}

// Controls are kept by tab order and not by kind, so the three fields follow the first button.
TEST(TQuorvia, PageOrderIsTheTabOrder) {
  TQuorvia form;
  std::vector<std::string_view> names;
  // as_const picks the const controls(). The names are views, valid here because the form lives to
  // the end of the test.
  for (const TIWControl& c : std::as_const(form).controls()) names.push_back(c.name());
  std::vector<std::string_view> expected = {"IWButton1", "IWEdit1", "IWEdit2", "IWEdit3"};
  // Starts at 1 because the first button is already in the list; with the other nineteen it holds
  // 23 names.
  for (int i = 1; i < 20; ++i) expected.push_back(kButtons[i].name);
  EXPECT_EQ(names, expected);
}

// sizeof counts the object alone, not memory its strings may own elsewhere. At the limit of 1024
// bytes, 100,000 forms take about 102 million bytes.
TEST(TQuorvia, StaysSmallPerSession) {
  // 100,000 idle sessions must fit in a few hundred megabytes with room to spare.
  EXPECT_LT(sizeof(TQuorvia), 1024u);
}

// Builds the fields a browser would send for a press. The button's name goes in as given, so
// callers can vary its case.
Submission press(std::string_view button, std::string e1, std::string e2, std::string e3) {
  return {{"IWEDIT1", std::move(e1)},
          {"IWEDIT2", std::move(e2)},
          {"IWEDIT3", std::move(e3)},
          {"IW_Action", std::string(button)},
          {"IW_ActionParam", ""}};
}

TEST(TQuorvia, EachButtonRunsItsOperation) {
  // With 7 and 3 every operation gives a different answer, so a button bound
  // to the wrong operation shows.
  std::set<std::vector<std::string>> answers;
  for (const ButtonRow& row : kButtons) {
    SCOPED_TRACE(row.caption);
    // A new form for each row, so that no text left by one operation can pass for the answer of
    // the next.
    TQuorvia form;
    auto alert = form.process_submission(press(row.name, "7", "3", "x"));
    EXPECT_EQ(alert, std::nullopt);
    // The expected texts come from the operation with the button's caption, so this tests which
    // operation a button is bound to, not the arithmetic.
    const calculator::Operation* op = calculator::find_operation(row.caption);
    ASSERT_NE(op, nullptr);
    calculator::PlainFields expected("7", "3", "x");
    op->run(expected);
    const std::vector<std::string> shown = {form.IWEdit1.Text(), form.IWEdit2.Text(),
                                            form.IWEdit3.Text()};
    EXPECT_EQ(shown, std::vector<std::string>(expected.texts().begin(), expected.texts().end()));
    // All three texts go in, since an operation may change more than the result: Clear leaves
    // three empty ones, while "+" shows 10 and "*" shows 21.
    answers.insert(shown);
  }
  // Twenty buttons must leave twenty different entries. Two operations with equal answers would
  // hide a mix-up between their buttons.
  EXPECT_EQ(answers.size(), std::size(kButtons));
}

TEST(TQuorvia, PressesEndToEnd) {
  TQuorvia form;
  EXPECT_EQ(form.process_submission(press("IWBUTTON1", "2", "3", "x")), std::nullopt);
  EXPECT_EQ(form.IWEdit3.Text(), "5");

  EXPECT_EQ(form.process_submission(press("iwbutton19", "a", "b", "c")), std::nullopt);
  // Pi does not read the operands, so "a" and "b" cause no fault and stay as they were.
  EXPECT_EQ(form.IWEdit3.Text(), "3.14159265358979");
  EXPECT_EQ(form.IWEdit1.Text(), "a");

  EXPECT_EQ(form.process_submission(press("IWBUTTON20", "1", "2", "3")), std::nullopt);
  // The joined text is empty just when all three fields are.
  EXPECT_EQ(form.IWEdit1.Text() + form.IWEdit2.Text() + form.IWEdit3.Text(), "");

  // A fault: its message alone, and the texts as submitted, result included.
  EXPECT_EQ(form.process_submission(press("IWBUTTON1", "a<b>'c\"", "3", "typed")),
            "'a<b>'c\"' is not a valid floating point value");
  EXPECT_EQ(form.IWEdit1.Text(), "a<b>'c\"");
  EXPECT_EQ(form.IWEdit3.Text(), "typed");

  // A quoted text holding NULs: the message whole, past the first NUL.
  EXPECT_EQ(form.process_submission(press("IWBUTTON1", "q\0z\0"s, "3", "")),
            "'q\0z\0' is not a valid floating point value"s);

  // "/" by a near-zero operand: no result, no message.
  EXPECT_EQ(form.process_submission(press("IWBUTTON4", "0", "abc", "kept")), std::nullopt);
  // The second operand is no number, yet it raises no message either, and the submitted result
  // stays.
  EXPECT_EQ(form.IWEdit3.Text(), "kept");

  // A press without the result field empties it first.
  EXPECT_EQ(form.process_submission({{"IWEDIT1", "0"}, {"IW_Action", "IWBUTTON4"}}), std::nullopt);
  EXPECT_EQ(form.IWEdit3.Text(), "");
}

TEST(TQuorvia, FirstPageShowsEmptyFieldsTheCaptionsAndTheLooks) {
  TQuorvia form;
  const std::string page = render_form_page(form, "/EXEC/0/ABC", std::nullopt);
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"IWEDIT1", "First operand"}, {"IWEDIT2", "Second operand"}, {"IWEDIT3", "Result"}};
  for (const auto& [name, label] : fields) {
    // Matches a run of attributes as text, so their order and spacing in the markup matter here.
    EXPECT_NE(page.find("size=\"26\" aria-label=\"" + std::string(label) + "\" name=\"" +
                        std::string(name) + "\" value=\"\">"),
              std::string::npos);
  }
  for (const ButtonRow& row : kButtons) {
    EXPECT_NE(page.find("value=\"" + std::string(row.caption) + "\">"), std::string::npos);
  }
  // "+" is listed before the first field, so Tab reaches it first.
  EXPECT_LT(page.find("id=\"IWBUTTON1\""), page.find("name=\"IWEDIT1\""));
  // Together with the check above, this puts the fields between the first and second buttons in
  // the markup.
  EXPECT_LT(page.find("name=\"IWEDIT3\""), page.find("id=\"IWBUTTON2\""));
  const auto sin = page.find("id=\"IWBUTTON13\"");
  // Searched from the Sin button's id onwards, as it is the one button with a font colour of its
  // own; clInfoText comes out as black.
  EXPECT_NE(page.find("color:#000000;font-size:10pt\"", sin), std::string::npos);
  EXPECT_LT(page.find("color:#000000"), page.find("id=\"IWBUTTON14\""));
  EXPECT_NE(page.find("left:160px;top:272px;z-index:0;width:41px;height:33px;box-sizing:border-"
                      "box;padding:0;background-color:#C0C0C0;font-size:10pt"),
            std::string::npos);
  // Looks for a second background from one character past the first. The check above has already
  // made sure that there is one.
  EXPECT_EQ(page.find("background-color", page.find("background-color") + 1), std::string::npos)
      << "only Clear has a background";
}

}  // namespace
}  // namespace quorvia::app
