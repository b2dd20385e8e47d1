#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvia::web {

class TIWAppForm;
class TIWButton;
class TIWControlList;

// A colour as stored with a control: 0x00BBGGRR for a plain colour, high byte
// 0xFF for a system colour (its index in the low byte), resolved when the page
// is produced; clNone for "the browser's default".
using TColor = std::uint32_t;
inline constexpr TColor clNone = 0x1FFFFFFF;
inline constexpr TColor clBtnFace = 0xFF00000F;
inline constexpr TColor clInfoText = 0xFF000017;
inline constexpr TColor clSilver = 0x00C0C0C0;
inline constexpr TColor clBlack = 0x00000000;
inline constexpr TColor clWhite = 0x00FFFFFF;

// Font style bits (fsBold | fsItalic ...); 0 is regular text.
using TFontStyles = std::uint8_t;
inline constexpr TFontStyles fsBold = 1;
inline constexpr TFontStyles fsItalic = 2;
inline constexpr TFontStyles fsUnderline = 4;
inline constexpr TFontStyles fsStrikeOut = 8;

struct TIWFont {
  TColor Color = clNone;
  int Size = 10;  // points; 0 leaves the browser's size
  // False: the control carries no font settings at all (a button no
  // background colour either).
  bool Enabled = true;
  TFontStyles Style = 0;
};

// A button's handler, the form being the object the handler belongs to.
using TNotifyEvent = void (*)(TIWAppForm& form, TIWButton& Sender);

enum class ControlKind : std::uint8_t { Edit, Button };

// What every control stores. The tables are constexpr data shared by every
// instance of a form; an instance holds only what changes (a field's Text).
struct TIWControlSettings {
  ControlKind Kind = ControlKind::Edit;
  std::string_view Name;  // "IWEdit1": an identifier; sent in capitals
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  int TabOrder = 0;  // page order; equal values keep declaration order
  int ZIndex = 0;
  bool Visible = true;
  bool Enabled = true;
  std::string_view Hint;
  bool ShowHint = false;
  bool ParentShowHint = true;  // take ShowHint from the form
  TIWFont Font;
};

enum class TIWButtonType : std::uint8_t { btButton, btSubmit, btReset };

struct TIWEditSettings {
  TIWControlSettings Control;  // first member: see the static_asserts below
  std::string_view Text;       // the text a new instance starts with
  std::string_view FriendlyName;
  // What assistive technology announces for the field (aria-label); empty:
  // nothing, and the browser's own guess.
  std::string_view AccessibleName;
  TColor BGColor = clNone;
  bool DoSubmitValidation = true;
  // False: the text is shown as plain text, neither sent nor taken over.
  bool Editable = true;
  int MaxLength = 0;  // 0: no limit
  bool ReadOnly = false;
  bool Required = false;  // checked before a validating press is sent
  bool PasswordPrompt = false;
};

struct TIWButtonSettings {
  TIWControlSettings Control;  // first member: see the static_asserts below
  std::string_view Caption;
  TColor Color = clBtnFace;  // clBtnFace leaves the browser's button face
  TIWButtonType ButtonType = TIWButtonType::btButton;
  bool DoSubmitValidation = true;
  std::string_view Confirmation;  // asked before the press is sent when set
  char HotKey = 0;                // access key; 0 for none
  TNotifyEvent OnClick = nullptr;
};

// The derived tables start with their TIWControlSettings, so one pointer per
// control reaches both (pointer-interconvertible first member).
static_assert(std::is_standard_layout_v<TIWEditSettings> &&
              offsetof(TIWEditSettings, Control) == 0);
static_assert(std::is_standard_layout_v<TIWButtonSettings> &&
              offsetof(TIWButtonSettings, Control) == 0);

// A control of a form. Controls are members of their form and link
// themselves into its TIWControlList on construction, so the form owns them
// without a heap allocation each. Neither copyable nor movable: the list
// links to them.
class TIWControl {
 public:
  TIWControl(const TIWControl&) = delete;
  TIWControl& operator=(const TIWControl&) = delete;

  const TIWControlSettings& settings() const noexcept { return *settings_; }
  ControlKind kind() const noexcept { return settings_->Kind; }
  std::string_view name() const noexcept { return settings_->Name; }
  int Left() const noexcept { return settings_->Left; }
  int Top() const noexcept { return settings_->Top; }
  int Width() const noexcept { return settings_->Width; }
  int Height() const noexcept { return settings_->Height; }
  int TabOrder() const noexcept { return settings_->TabOrder; }
  int ZIndex() const noexcept { return settings_->ZIndex; }
  const TIWFont& Font() const noexcept { return settings_->Font; }

  // The next control in page order, nullptr after the last.
  const TIWControl* next_control() const noexcept { return next_; }
  TIWControl* next_control() noexcept { return next_; }

 protected:
  TIWControl(TIWControlList& owner, const TIWControlSettings& settings) noexcept;
  ~TIWControl() = default;

 private:
  friend class TIWControlList;
  const TIWControlSettings* settings_;
  TIWControl* next_ = nullptr;
};

class TIWEdit final : public TIWControl {
 public:
  TIWEdit(TIWControlList& owner, const TIWEditSettings& settings);

  const TIWEditSettings& edit_settings() const noexcept {
    return *reinterpret_cast<const TIWEditSettings*>(&settings());
  }
  std::string_view FriendlyName() const noexcept { return edit_settings().FriendlyName; }
  std::string_view AccessibleName() const noexcept { return edit_settings().AccessibleName; }
  bool Editable() const noexcept { return edit_settings().Editable; }
  // Whether the page shows it as an input whose text a press sends and the
  // server takes over.
  bool sends_text() const noexcept {
    return Editable() && settings().Visible && settings().Enabled;
  }

  // The field's text: bytes as submitted, kept unchanged.
  const std::string& Text() const noexcept { return text_; }
  void set_text(std::string text) noexcept { text_ = std::move(text); }

 private:
  std::string text_;
};

class TIWButton final : public TIWControl {
 public:
  TIWButton(TIWControlList& owner, const TIWButtonSettings& settings) noexcept;

  const TIWButtonSettings& button_settings() const noexcept {
    return *reinterpret_cast<const TIWButtonSettings*>(&settings());
  }
  std::string_view Caption() const noexcept { return button_settings().Caption; }
  TColor Color() const noexcept { return button_settings().Color; }
  TNotifyEvent OnClick() const noexcept { return button_settings().OnClick; }
};

// The downcasts of a control of known kind.
inline const TIWEdit* as_edit(const TIWControl& c) noexcept {
  return c.kind() == ControlKind::Edit ? static_cast<const TIWEdit*>(&c) : nullptr;
}
inline TIWEdit* as_edit(TIWControl& c) noexcept {
  return c.kind() == ControlKind::Edit ? static_cast<TIWEdit*>(&c) : nullptr;
}
inline const TIWButton* as_button(const TIWControl& c) noexcept {
  return c.kind() == ControlKind::Button ? static_cast<const TIWButton*>(&c) : nullptr;
}
inline TIWButton* as_button(TIWControl& c) noexcept {
  return c.kind() == ControlKind::Button ? static_cast<TIWButton*>(&c) : nullptr;
}

// The controls of a form in page order: TabOrder, then declaration order.
class TIWControlList {
 public:
  template <class Control>
  class ControlIterator {
   public:
    using value_type = Control;
    using difference_type = std::ptrdiff_t;
    ControlIterator() = default;
    explicit ControlIterator(Control* c) : c_(c) {}
    Control& operator*() const { return *c_; }
    Control* operator->() const { return c_; }
    ControlIterator& operator++() {
      c_ = c_->next_control();
      return *this;
    }
    ControlIterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const ControlIterator&) const = default;

   private:
    Control* c_ = nullptr;
  };
  template <class Control>
  struct ControlRange {
    Control* first;
    ControlIterator<Control> begin() const { return ControlIterator<Control>(first); }
    ControlIterator<Control> end() const { return {}; }
  };
  ControlRange<const TIWControl> controls() const noexcept { return {first_}; }
  ControlRange<TIWControl> controls() noexcept { return {first_}; }

 protected:
  TIWControlList() = default;
  ~TIWControlList() = default;

 private:
  friend class TIWControl;
  // Links a control in at its place in page order.
  void insert(TIWControl& control) noexcept;

  TIWControl* first_ = nullptr;
};

}  // namespace quorvia::web
