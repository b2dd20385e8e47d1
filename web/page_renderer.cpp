#include "web/page_renderer.h"

#include <charconv>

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

constexpr std::string_view kHeadStart = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">";

void append_int(std::string& out, int value) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_rgb(std::string& out, std::uint32_t rgb) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char buf[7] = {'#'};
  for (int i = 0; i < 6; ++i) buf[1 + i] = kHex[(rgb >> (20 - 4 * i)) & 0xF];
  out.append(buf, sizeof buf);
}

// The name as sent: in capitals.
void append_upper_name(std::string& out, std::string_view name) {
  const std::size_t from = out.size();
  AppendHtmlEscaped(out, name);
  for (std::size_t i = from; i < out.size(); ++i) {
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
}

void append_color_property(std::string& out, std::string_view property, TColor color) {
  if (auto rgb = ResolveColor(color)) {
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
  AppendHtmlEscaped(out, value);
  out.push_back('"');
}

void append_common_attributes(std::string& out, const TIWAppForm& form, const TIWControl& c) {
  const TIWControlSettings& s = c.Settings();
  const bool show_hint = s.ParentShowHint ? form.FormSettings().ShowHint : s.ShowHint;
  if (show_hint && !s.Hint.empty()) append_attribute(out, "title", s.Hint);
  if (!s.Enabled) out.append(" disabled");
}

void append_edit(std::string& out, const TIWAppForm& form, const TIWEdit& edit) {
  const TIWEditSettings& s = edit.EditSettings();
  if (!s.Editable) {
    out.append("<span id=\"");
    append_upper_name(out, edit.Name());
    out.push_back('"');
    append_place(out, edit);
    if (s.Control.Font.Enabled) append_font(out, s.Control.Font);
    out.append("\">");
    AppendHtmlEscaped(out, edit.Text());
    out.append("</span>\n");
    return;
  }
  out.append(s.PasswordPrompt ? "<input type=\"password\"" : "<input type=\"text\"");
  append_place(out, edit);
  append_color_property(out, "background-color", s.BGColor);
  if (s.Control.Font.Enabled) append_font(out, s.Control.Font);
  out.push_back('"');
  append_common_attributes(out, form, edit);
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
  if (s.Required) append_attribute(out, "data-iw-required", s.FriendlyName);
  // name then value, last: load tools read the value that follows the name.
  out.append(" name=\"");
  append_upper_name(out, edit.Name());
  out.append("\" value=\"");
  AppendHtmlEscaped(out, edit.Text());
  out.append("\">\n");
}

void append_button(std::string& out, const TIWAppForm& form, const TIWButton& button) {
  const TIWButtonSettings& s = button.ButtonSettings();
  const bool reset = s.ButtonType == TIWButtonType::btReset;
  out.append(reset ? "<input type=\"reset\" id=\"" : "<input type=\"button\" id=\"");
  append_upper_name(out, button.Name());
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
  if (!reset)
    out.append(s.DoSubmitValidation ? " onclick=\"iwPress(this,1)\""
                                    : " onclick=\"iwPress(this,0)\"");
  append_attribute(out, "value", s.Caption);
  out.append(">\n");
}

}  // namespace

std::optional<std::uint32_t> ResolveColor(TColor color) noexcept {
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

std::string RenderFormPage(const TIWAppForm& form, std::string_view action_path,
                           std::optional<std::string_view> alert) {
  const TIWFormSettings& fs = form.FormSettings();
  std::size_t texts = 0;
  std::size_t controls = 0;
  for (const TIWControl& c : form.Controls()) {
    ++controls;
    if (const TIWEdit* edit = AsEdit(c)) texts += edit->Text().size();
  }
  std::string out;
  // Room for the usual page without growing; markup-heavy texts may still
  // grow it once or twice.
  out.reserve(1024 + kPressScript.size() + 256 * controls + texts + texts / 4 + action_path.size() +
              (alert ? alert->size() * 2 : 0));

  out.append(kHeadStart);
  if (!fs.Title.empty()) {
    out.append("<title>");
    AppendHtmlEscaped(out, fs.Title);
    out.append("</title>");
  }
  out.append("<script>");
  out.append(kPressScript);
  out.append("</script></head>\n<body");
  if (ResolveColor(fs.BackgroundColor) || ResolveColor(fs.TextColor)) {
    out.append(" style=\"margin:8px");
    append_color_property(out, "background-color", fs.BackgroundColor);
    append_color_property(out, "color", fs.TextColor);
    out.push_back('"');
  }
  out.append(
      ">\n<form id=\"IWForm\" method=\"POST\" enctype=\"application/x-www-form-urlencoded\" "
      "onsubmit=\"return false;\" action=\"");
  AppendHtmlEscaped(out, action_path);
  out.append(
      "\">\n<input type=\"hidden\" name=\"IW_Action\" value=\"\">"
      "<input type=\"hidden\" name=\"IW_ActionParam\" value=\"\">\n");
  for (const TIWControl& c : form.Controls()) {
    if (!c.Settings().Visible) continue;
    if (const TIWEdit* edit = AsEdit(c)) {
      append_edit(out, form, *edit);
    } else if (const TIWButton* button = AsButton(c)) {
      append_button(out, form, *button);
    }
  }
  out.append("</form>\n<script>history.go(1);");
  if (alert) {
    out.append("window.addEventListener(\"load\",function(){alert(");
    AppendJsString(out, *alert);
    out.append(");});");
  }
  out.append("</script>\n</body></html>\n");
  return out;
}

}  // namespace quorvia::web
