/*
 * Drives a small form through process_submission and checks what a browser's name and value pairs
 * do to it. A submission first replaces the texts of the editable fields, then its IW_Action picks
 * the button whose handler runs, and a handler's exception comes back as the alert text. JoinForm
 * records what its handlers saw, so the tests can tell texts taken over before the handler from
 * those written by it. The last test covers control order and lookup by name without submitting
 * anything.
 */
#include "web/iw_app_form.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvia::web {
namespace {

using namespace std::string_literals;

// A small page: two operands and a result, a button that joins the operands,
// one that fails, and a read-only label. Declared out of page order on
// purpose.
class JoinForm : public TIWAppForm {
 public:
  // Defined further down because it needs the settings constants, and those in turn need the
  // handlers declared in this class.
  JoinForm();

  // Members are constructed in this order, whatever the initializer list says. Out must stay ahead
  // of Fail: both have tab order 3, and the last test expects the tie to follow declaration.
  TIWButton Join;
  TIWEdit A;
  TIWEdit B;
  TIWEdit Out;
  TIWButton Fail;
  TIWEdit Label;

  // The three texts as the last handler found them, and how many ran.
  std::vector<std::string> seen;
  int clicks = 0;

  void JoinClick(TIWButton&) {
    ++clicks;
    seen = {A.Text(), B.Text(), Out.Text()};
    // Runs after seen is filled, so seen keeps the submitted Out while the field holds the result:
    // "2" and "3" leave "23".
    Out.set_text(A.Text() + B.Text());
  }
  void FailClick(TIWButton&) {
    ++clicks;
    seen = {A.Text(), B.Text(), Out.Text()};
    throw std::runtime_error("'<x>' & \"y\" failed");
  }
};

// Turns a member handler into a plain function that a constexpr OnClick can hold. The cast is
// unchecked, so the settings using it must belong to a JoinForm.
template <void (JoinForm::*Handler)(TIWButton&)>
void bound(TIWAppForm& form, TIWButton& sender) {
  (static_cast<JoinForm&>(form).*Handler)(sender);
}

constexpr TIWFormSettings kForm = [] {
  TIWFormSettings s{};
  s.Name = "JoinForm";
  return s;
}();

constexpr TIWEditSettings Field(std::string_view name, int tab_order, bool editable = true) {
  TIWEditSettings s{};
  s.Control.Kind = ControlKind::Edit;
  s.Control.Name = name;
  s.Control.TabOrder = tab_order;
  s.FriendlyName = name;
  s.Editable = editable;
  return s;
}

constexpr TIWButtonSettings press(std::string_view name, int tab_order, TNotifyEvent on_click) {
  TIWButtonSettings s{};
  s.Control.Kind = ControlKind::Button;
  s.Control.Name = name;
  s.Control.TabOrder = tab_order;
  s.OnClick = on_click;
  return s;
}

constexpr TIWButtonSettings kJoin = press("Join", 0, &bound<&JoinForm::JoinClick>);
constexpr TIWEditSettings kA = Field("A", 1);
constexpr TIWEditSettings kB = Field("B", 2);
constexpr TIWEditSettings kOut = Field("Out", 3);
// Shares tab order 3 with kOut on purpose, to exercise the tie.
constexpr TIWButtonSettings kFail = press("Fail", 3, &bound<&JoinForm::FailClick>);
constexpr TIWEditSettings kLabel = Field("Label", 5, false);

JoinForm::JoinForm()
    : TIWAppForm(kForm),
      Join(*this, kJoin),
      A(*this, kA),
      B(*this, kB),
      Out(*this, kOut),
      Fail(*this, kFail),
      Label(*this, kLabel) {}

class DispatchTest : public ::testing::Test {
 protected:
  // Starting texts are non-empty so that a field emptied by a submission can be told from one left
  // untouched.
  void SetUp() override {
    form.A.set_text("oldA");
    form.B.set_text("oldB");
    form.Out.set_text("oldOut");
    form.Label.set_text("label");
  }
  void expect_texts(std::string_view a, std::string_view b, std::string_view out) {
    EXPECT_EQ(form.A.Text(), a);
    EXPECT_EQ(form.B.Text(), b);
    EXPECT_EQ(form.Out.Text(), out);
  }
  JoinForm form;
};

TEST_F(DispatchTest, AllFieldsAreTakenOverBeforeTheHandler) {
  auto alert = form.process_submission(
      {{"A", "2"}, {"B", "3"}, {"OUT", "x"}, {"IW_Action", "JOIN"}, {"IW_ActionParam", ""}});
  EXPECT_FALSE(alert);
  EXPECT_EQ(form.seen, (std::vector<std::string>{"2", "3", "x"}));
  expect_texts("2", "3", "23");
  EXPECT_EQ(form.Label.Text(), "label");  // shown as text, never sent, never taken over
}

TEST_F(DispatchTest, MissingFieldBecomesEmpty) {
  // The action comes before the fields here, yet the handler still sees both operands. The absent
  // Out reads as empty, not as "oldOut".
  form.process_submission({{"IW_Action", "JOIN"}, {"B", "3"}, {"A", "2"}});
  EXPECT_EQ(form.seen, (std::vector<std::string>{"2", "3", ""}));
  expect_texts("2", "3", "23");
}

TEST_F(DispatchTest, NamesMatchIgnoringCaseAndTheFirstOfARepeatedNameCounts) {
  auto alert = form.process_submission({{"a", "p"},
                                        {"A", "second"},
                                        {"b", "q"},
                                        {"oUt", "r"},
                                        {"iw_action", "jOiN"},
                                        {"IW_ACTIONPARAM", ""}});
  EXPECT_FALSE(alert);
  EXPECT_EQ(form.clicks, 1);
  expect_texts("p", "q", "pq");
}

TEST_F(DispatchTest, TextsAreTakenOverByteForByte) {
  // The s suffix keeps the NUL and the bytes after it; a plain literal would be cut there.
  const std::string odd = " <&\"'\0\xff\xe2\x80\xa8 "s + std::string(5000, 'z');
  // The action names an edit, so no handler runs to overwrite Out before it is compared.
  form.process_submission({{"A", odd}, {"B", ""}, {"Out", "\r\n"}, {"IW_Action", "Out"}});
  expect_texts(odd, "", "\r\n");
}

TEST_F(DispatchTest, UnknownActionFailsAfterTakingOverTheTexts) {
  auto alert = form.process_submission({{"A", "1"}, {"B", "2"}, {"IW_Action", "NOSUCH"}});
  EXPECT_EQ(alert, "Cannot find submit component.");
  EXPECT_EQ(form.clicks, 0);
  expect_texts("1", "2", "");
}

TEST_F(DispatchTest, NoActionAppliesNothingAndCallsNothing) {
  // The cases share one form, which works because none of them may change it. An empty IW_Action
  // with an empty parameter counts as no action.
  const std::vector<Submission> cases = {
      {},
      {{"A", "1"}, {"B", "2"}, {"Out", "3"}},
      {{"A", "1"}, {"IW_Action", ""}, {"IW_ActionParam", ""}},
  };
  for (const auto& submitted : cases) {
    EXPECT_FALSE(form.process_submission(submitted));
    EXPECT_EQ(form.clicks, 0);
    expect_texts("oldA", "oldB", "oldOut");
  }
}

TEST_F(DispatchTest, ParamWithoutActionTakesOverTheTextsAndRunsNothing) {
  // A non-empty parameter is enough for the texts to be taken over: B and Out, not sent, become
  // empty.
  EXPECT_FALSE(form.process_submission({{"A", "1"}, {"IW_ActionParam", "p"}}));
  EXPECT_EQ(form.clicks, 0);
  expect_texts("1", "", "");
}

TEST_F(DispatchTest, FieldNamedAsActionRunsNothing) {
  EXPECT_FALSE(form.process_submission({{"A", "1"}, {"B", "2"}, {"IW_Action", "B"}}));
  EXPECT_EQ(form.clicks, 0);
  expect_texts("1", "2", "");
}

TEST_F(DispatchTest, HandlerFaultBecomesTheAlertAndKeepsTheSubmittedTexts) {
  auto alert =
      form.process_submission({{"A", "1"}, {"B", "2"}, {"OUT", "typed"}, {"IW_Action", "FAIL"}});
  EXPECT_EQ(alert, "'<x>' & \"y\" failed");
  EXPECT_EQ(form.clicks, 1);
  expect_texts("1", "2", "typed");
}

TEST(TIWAppForm, ControlsRunInTabOrderWithTiesInDeclarationOrder) {
  JoinForm form;
  std::vector<std::string_view> names;
  for (const TIWControl& c : std::as_const(form).controls()) names.push_back(c.name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"Join", "A", "B", "Out", "Fail", "Label"}));
  EXPECT_EQ(form.find_control("lAbEl"), &form.Label);
  // A prefix of a name is no match; only letter case is ignored.
  EXPECT_EQ(form.find_control("Labe"), nullptr);
  EXPECT_EQ(as_button(*form.find_control("join")), &form.Join);
  EXPECT_EQ(as_edit(form.Join), nullptr);
}

}  // namespace
}  // namespace quorvia::web
