/*
 * Renders a form's HTML page by filling a few varying texts into markup prepared once per form
 * class. build_template() writes the fixed markup and leaves a hole for the action path and one
 * for each visible edit's text; template_for() caches the result, and render_form_page() joins
 * pieces and escaped texts. Building and filling must visit the same controls in the same order,
 * or texts land in the wrong fields. Templates are shared between threads and not changed once
 * stored, so whatever they take from the form must be the same for each instance of its class.
 */
#include "web/page_renderer.h"

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

#include "web/ascii.h"
#include "web/html_escape.h"
#include "web/iw_app_form.h"

namespace quorvia::web {

namespace {

// One press at a time: a press while one is on its way is dropped, and the
// pending one is forgotten when the window loses the focus (or the page comes
// back from the browser's cache). The form is sent only from here; its
// onsubmit refuses the browser's own submission on Enter.
constexpr std::string_view kPressScript =
    "var iwBusy=false;"
    "function iwPress(b,v){"
    "if(iwBusy)return;"
    "var f=document.getElementById(\"IWForm\");"
    "if(v){var r=f.querySelectorAll(\"[data-iw-required]\");"
    "for(var i=0;i<r.length;i++){if(r[i].value===\"\"){"
    "alert(r[i].getAttribute(\"data-iw-required\")+\" is a required field.\");"
    "r[i].focus();return;}}}"
    "var q=b.getAttribute(\"data-iw-confirm\");if(q!==null&&!confirm(q))return;"
    "iwBusy=true;"
    "f.elements[\"IW_Action\"].value=b.id;"
    "f.elements[\"IW_ActionParam\"].value=\"\";"
    "f.submit();}"
    "window.addEventListener(\"blur\",function(){iwBusy=false;});"
    "window.addEventListener(\"pageshow\",function(e){if(e.persisted)iwBusy=false;});";

constexpr std::string_view kHeadStart =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";

// The longest int, -2147483648, takes 11 characters, so the conversion cannot run out of room.
void append_int(std::string& out, int value) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_rgb(std::string& out, std::uint32_t rgb) {
  char buf[7] = {'#'};
  // Highest digit first: the shifts run 20, 16, down to 0. The shifted value still carries the
  // digits above, so this relies on upper_hex_digit() using the low four bits only.
  for (int i = 0; i < 6; ++i) buf[1 + i] = upper_hex_digit(rgb >> (20 - 4 * i));
  out.append(buf, sizeof buf);
}

// The name as sent: in capitals.
void append_upper_name(std::string& out, std::string_view name) {
  // Marks where the name begins, so that the capitals do not touch markup already in out.
  const std::size_t from = out.size();
  append_html_escaped(out, name);
  for (std::size_t i = from; i < out.size(); ++i) {
    out[i] = ascii_upper(out[i]);
  }
}

// The property starts with its semicolon, so another one must stand before it in the style
// attribute. A color without a fixed value adds nothing and leaves the browser's own.
void append_color_property(std::string& out, std::string_view property, TColor color) {
  if (auto rgb = resolve_color(color)) {
    out.push_back(';');
    out.append(property);
    out.push_back(':');
    append_rgb(out, *rgb);
  }
}

// Opens a style attribute with the control's place; the caller closes it.
void append_place(std::string& out, const TIWControl& c) {
  out.append(" style=\"position:absolute;left:");
  append_int(out, c.Left());
  out.append("px;top:");
  append_int(out, c.Top());
  out.append("px;z-index:");
  append_int(out, c.ZIndex());
}

void append_font(std::string& out, const TIWFont& font) {
  append_color_property(out, "color", font.Color);
  if (font.Size > 0) {
    out.append(";font-size:");
    append_int(out, font.Size);
    out.append("pt");
  }
  if (font.Style & fsBold) out.append(";font-weight:bold");
  if (font.Style & fsItalic) out.append(";font-style:italic");
  // Both lines go into one property, since a second text-decoration would replace the first.
  if (font.Style & (fsUnderline | fsStrikeOut)) {
    out.append(";text-decoration:");
    if (font.Style & fsUnderline) out.append("underline ");
    if (font.Style & fsStrikeOut) out.append("line-through");
  }
}

void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out.append("=\"");
  append_html_escaped(out, value);
  out.push_back('"');
}

// Call it after the style attribute is closed, as it writes attributes of its own.
void append_common_attributes(std::string& out, const TIWAppForm& form, const TIWControl& c) {
  const TIWControlSettings& s = c.settings();
  const bool show_hint = s.ParentShowHint ? form.form_settings().ShowHint : s.ShowHint;
  if (show_hint && !s.Hint.empty()) append_attribute(out, "title", s.Hint);
  if (!s.Enabled) out.append(" disabled");
}

// The page of a form class in pieces: the text between one varying part and
// the next. The varying parts are the action path and then the text of every
// visible field, in page order.
struct PageTemplate {
  const TIWFormSettings* form;
  std::vector<const TIWControlSettings*> controls;  // page order: the identity
  std::vector<std::string> pieces;
  std::size_t static_size = 0;
};

// Starts with one empty piece, so out() always has a string to give; n holes make n + 1 pieces.
// hole() may move the strings, so a reference from out() must not be used after it: call out()
// again.
struct TemplateBuilder {
  std::vector<std::string> pieces = std::vector<std::string>(1);
  std::string& out() { return pieces.back(); }
  void hole() { pieces.emplace_back(); }
};

// Both forms of an edit, the plain span and the input, leave exactly one hole, because
// render_form_page() fills one per visible edit without asking which form was written.
void append_edit(TemplateBuilder& b, const TIWAppForm& form, const TIWEdit& edit) {
  const TIWEditSettings& s = edit.edit_settings();
  std::string& out = b.out();
  if (!s.Editable) {
    out.append("<span id=\"");
    append_upper_name(out, edit.name());
    out.push_back('"');
    append_place(out, edit);
    if (s.Control.Font.Enabled) append_font(out, s.Control.Font);
    out.append("\">");
    b.hole();
    b.out().append("</span>\n");
    return;
  }
  out.append(s.PasswordPrompt ? "<input type=\"password\"" : "<input type=\"text\"");
  append_place(out, edit);
  append_color_property(out, "background-color", s.BGColor);
  if (s.Control.Font.Enabled) append_font(out, s.Control.Font);
  out.push_back('"');
  append_common_attributes(out, form, edit);
  // A width of 121 gives size 17; below 7 the division gives 0, which HTML does not allow as a
  // size, so the attribute is left out.
  if (const int size = edit.Width() / 7; size > 0) {
    out.append(" size=\"");
    append_int(out, size);
    out.push_back('"');
  }
  if (s.MaxLength > 0) {
    out.append(" maxlength=\"");
    append_int(out, s.MaxLength);
    out.push_back('"');
  }
  if (s.ReadOnly) out.append(" readonly");
  // iwPress() finds the required fields by this attribute and puts its value in the alert.
  if (s.Required) append_attribute(out, "data-iw-required", s.FriendlyName);
  if (!s.AccessibleName.empty()) append_attribute(out, "aria-label", s.AccessibleName);
  // name then value, last: load tools read the value that follows the name.
  out.append(" name=\"");
  append_upper_name(out, edit.name());
  out.append("\" value=\"");
  b.hole();
  b.out().append("\">\n");
}

// Nothing in a button varies between pages of a form class, so it takes the plain string and
// leaves no hole. The id matters beyond styling: iwPress() sends it as IW_Action to say which
// button was pressed.
void append_button(std::string& out, const TIWAppForm& form, const TIWButton& button) {
  const TIWButtonSettings& s = button.button_settings();
  const bool reset = s.ButtonType == TIWButtonType::btReset;
  out.append(reset ? "<input type=\"reset\" id=\"" : "<input type=\"button\" id=\"");
  append_upper_name(out, button.name());
  out.push_back('"');
  append_place(out, button);
  out.append(";width:");
  append_int(out, button.Width());
  out.append("px;height:");
  append_int(out, button.Height());
  out.append("px;box-sizing:border-box;padding:0");
  if (s.Control.Font.Enabled) {
    // clBtnFace is the browser's own face; setting it would flatten the look.
    if (s.Color != clBtnFace) append_color_property(out, "background-color", s.Color);
    append_font(out, s.Control.Font);
  }
  out.push_back('"');
  append_common_attributes(out, form, button);
  if (s.HotKey != 0) append_attribute(out, "accesskey", std::string_view(&s.HotKey, 1));
  if (!s.Confirmation.empty()) append_attribute(out, "data-iw-confirm", s.Confirmation);
  // With 1, iwPress() checks the required fields before it asks for confirmation; with 0 it skips
  // the check. A reset button has no handler, and the browser itself puts back the values the page
  // came with.
  if (!reset)
    out.append(s.DoSubmitValidation ? " onclick=\"iwPress(this,1)\""
                                    : " onclick=\"iwPress(this,0)\"");
  append_attribute(out, "value", s.Caption);
  out.append(">\n");
}

}  // namespace

// A top byte of 0xFF marks a system color, of which only two have a value here. Others swap their
// red and blue bytes: 0x000080FF becomes 0xFF8000.
std::optional<std::uint32_t> resolve_color(TColor color) noexcept {
  if (color == clNone) return std::nullopt;
  if ((color >> 24) == 0xFF) {
    switch (color) {
      case clInfoText: return kInfoTextRgb;
      case clBtnFace: return 0xF0F0F0;
      default: return std::nullopt;  // no fixed value: the browser's own
    }
  }
  // Stored as 0x00BBGGRR.
  return ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
}

namespace {

std::unique_ptr<PageTemplate> build_template(const TIWAppForm& form) {
  const TIWFormSettings& fs = form.form_settings();
  TemplateBuilder b;
  // Valid only up to the first hole; from there on the code asks b.out() anew.
  std::string& head = b.out();
  head.append(kHeadStart);
  if (!fs.Title.empty()) {
    head.append("<title>");
    append_html_escaped(head, fs.Title);
    head.append("</title>");
  }
  head.append("<script>");
  head.append(kPressScript);
  head.append("</script></head>\n<body");
  // The margin gives the color properties something to follow, as each begins with a semicolon.
  // With neither color fixed, the body gets no style at all.
  if (resolve_color(fs.BackgroundColor) || resolve_color(fs.TextColor)) {
    head.append(" style=\"margin:8px");
    append_color_property(head, "background-color", fs.BackgroundColor);
    append_color_property(head, "color", fs.TextColor);
    head.push_back('"');
  }
  head.append(
      ">\n<form id=\"IWForm\" method=\"POST\" enctype=\"application/x-www-form-urlencoded\" "
      "onsubmit=\"return false;\" action=\"");
  b.hole();
  // Both are empty until iwPress() fills them just before it submits the form.
  b.out().append(
      "\">\n<input type=\"hidden\" name=\"IW_Action\" value=\"\">"
      "<input type=\"hidden\" name=\"IW_ActionParam\" value=\"\">\n");
  auto t = std::make_unique<PageTemplate>();
  t->form = &fs;
  for (const TIWControl& c : form.controls()) {
    // Recorded before the visibility test, since made_for() compares the whole list of controls,
    // hidden ones included.
    t->controls.push_back(&c.settings());
    if (!c.settings().Visible) continue;
    if (const TIWEdit* edit = as_edit(c)) {
      append_edit(b, form, *edit);
    } else if (const TIWButton* button = as_button(c)) {
      append_button(b.out(), form, *button);
    }
  }
  // The script element stays open: render_form_page() may add an alert to it, and kTail closes it.
  // history.go(1) moves a visitor who stepped back on to the next page again, and does nothing on
  // the newest one.
  b.out().append("</form>\n<script>history.go(1);");
  t->pieces = std::move(b.pieces);
  for (const std::string& piece : t->pieces) t->static_size += piece.size();
  return t;
}

// Compares addresses, not contents: a form matches when it uses the same settings objects in the
// same order. Settings changed in place would therefore still match the old markup, so they must
// stay as they are once a page was rendered.
bool made_for(const PageTemplate& t, const TIWAppForm& form) {
  if (t.form != &form.form_settings()) return false;
  auto expected = t.controls.begin();
  for (const TIWControl& c : form.controls()) {
    if (expected == t.controls.end() || *expected != &c.settings()) return false;
    ++expected;
  }
  // Catches a form with fewer controls than the template; the test in the loop catches one with
  // more.
  return expected == t.controls.end();
}

// Built once per form class and kept for the life of the process; the usual
// case, one form class, costs one atomic load and a walk over the controls.
const PageTemplate& template_for(const TIWAppForm& form) {
  // The template used last. The acquire load pairs with the release store below, so a thread that
  // sees the pointer also sees the finished template. Forms of alternating classes miss it and go
  // through the lock.
  static std::atomic<const PageTemplate*> last{nullptr};
  if (const PageTemplate* t = last.load(std::memory_order_acquire); t && made_for(*t, form)) {
    return *t;
  }
  static std::mutex mutex;
  // Never destroyed, so a page rendered late in shutdown still finds its own.
  static auto& all = *new std::vector<std::unique_ptr<PageTemplate>>();
  // Held through the build, so threads that render a new class at the same time build it once.
  std::lock_guard lock(mutex);
  const PageTemplate* found = nullptr;
  for (const auto& t : all) {
    if (made_for(*t, form)) found = t.get();
  }
  if (found == nullptr) {
    // The vector may move its pointers as it grows but not the templates, so references returned
    // earlier stay valid. If building throws, nothing is stored and the next call tries again.
    all.push_back(build_template(form));
    found = all.back().get();
  }
  last.store(found, std::memory_order_release);
  return *found;
}

// Script text for the element the template leaves open. The quotes around the message have to come
// from append_js_string(); waiting for the load event lets the page appear before the alert.
constexpr std::string_view kAlertStart = "window.addEventListener(\"load\",function(){alert(";
constexpr std::string_view kAlertEnd = ");});";
constexpr std::string_view kTail = "</script>\n</body></html>\n";

}  // namespace

std::string render_form_page(const TIWAppForm& form, std::string_view action_path,
                             std::optional<std::string_view> alert) {
  const PageTemplate& t = template_for(form);
  // Only sizes the buffer, so counting hidden edits too does no harm.
  std::size_t texts = 0;
  for (const TIWControl& c : form.controls()) {
    if (const TIWEdit* edit = as_edit(c)) texts += edit->Text().size();
  }
  std::string out;
  // Exact for plain texts; markup-heavy ones may grow it once or twice.
  out.reserve(t.static_size + action_path.size() + texts + texts / 4 + kTail.size() +
              (alert ? kAlertStart.size() + 2 * alert->size() + 8 + kAlertEnd.size() : 0));
  out.append(t.pieces[0]);
  append_html_escaped(out, action_path);
  // Pieces 0 and 1 stand on either side of the action path, then one piece follows each visible
  // edit: two such edits make four pieces, and next ends at 4.
  std::size_t next = 1;
  out.append(t.pieces[next++]);
  for (const TIWControl& c : form.controls()) {
    const TIWEdit* edit = as_edit(c);
    // Must pick the same controls as build_template() gave holes to; one more would read past the
    // last piece, one fewer would cut off the page.
    if (edit == nullptr || !c.settings().Visible) continue;
    append_html_escaped(out, edit->Text());
    out.append(t.pieces[next++]);
  }
  if (alert) {
    out.append(kAlertStart);
    append_js_string(out, *alert);
    out.append(kAlertEnd);
  }
  out.append(kTail);
  return out;
}

}  // namespace quorvia::web
