/*
 * Renders sample forms to HTML and checks the page text: its skeleton, the tag written for each
 * control, and that field texts and alert messages survive unchanged without escaping from the
 * place they were put in. The settings constants give each control one feature to test, and
 * SampleForm gathers them. Small readers here, tag_of and decode_js_string, take a page apart
 * again, so escaping is judged by what a reader gets back. Further tests render two forms from
 * several threads, and check the escaping functions, colour resolution and the built-in site icon.
 */
#include "web/page_renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/web/http_client.h"
#include "web/assets.h"
#include "web/html_escape.h"
#include "web/iw_app_form.h"

namespace quorvia::web {
namespace {

using namespace std::string_literals;
using testing::field_value;

// With clNone as its colour, the font adds a size to the style but no color entry.
constexpr TIWFont kTenPoint{.Color = clNone, .Size = 10, .Enabled = true, .Style = 0};

// Takes left, top, width, height and then tab order, all plain ints, so swapped arguments compile
// and only show up as wrong styles in the expected tags.
constexpr TIWControlSettings place(ControlKind kind, std::string_view name, int left, int top,
                                   int width, int height, int tab_order) {
  TIWControlSettings s{};
  s.Kind = kind;
  s.Name = name;
  s.Left = left;
  s.Top = top;
  s.Width = width;
  s.Height = height;
  s.TabOrder = tab_order;
  s.Font = kTenPoint;
  return s;
}

// The friendly name defaults to the control name; the expected tags show it only for kSecret, the
// required field.
constexpr TIWEditSettings Field(TIWControlSettings place) {
  TIWEditSettings s{};
  s.Control = place;
  s.FriendlyName = place.Name;
  return s;
}

constexpr TIWButtonSettings press(TIWControlSettings place, std::string_view caption) {
  TIWButtonSettings s{};
  s.Control = place;
  s.Caption = caption;
  return s;
}

// Its width of 185 is expected as size 26, and kSecret's 70 as size 10; both fit 7 pixels a
// character, rounded down.
constexpr TIWEditSettings kText = Field(place(ControlKind::Edit, "Text1", 16, 8, 185, 30, 1));
// Tab order 0 puts this button first in the page although SampleForm declares it second.
constexpr TIWButtonSettings kGo =
    press(place(ControlKind::Button, "Go", 160, 272, 41, 33, 0), "Go");
// Starts from the common button and changes what the test needs: a background, a system colour for
// the text, two style flags, and a caption made of markup characters.
constexpr TIWButtonSettings kSilver = [] {
  auto s = press(place(ControlKind::Button, "Silver", 64, 112, 41, 33, 3), "<&>");
  s.Color = clSilver;
  s.Control.Font.Color = clInfoText;
  s.Control.Font.Style = fsBold | fsItalic;
  return s;
}();
// Keeps the same colours as kSilver so that their absence from the tag can only come from the
// disabled font.
constexpr TIWButtonSettings kPlain = [] {
  auto s = press(place(ControlKind::Button, "Plain", 112, 112, 41, 33, 4), "Plain");
  s.Color = clSilver;
  s.Control.Font.Enabled = false;  // no font and no background either
  s.Control.Font.Color = clInfoText;
  return s;
}();
// The friendly and accessible names differ, so the test can tell which one lands in
// data-iw-required and which in aria-label. Both hold quotes to be escaped.
constexpr TIWEditSettings kSecret = [] {
  auto s = Field(place(ControlKind::Edit, "Secret", 16, 40, 70, 30, 2));
  s.PasswordPrompt = true;
  s.Required = true;
  s.FriendlyName = "Pass \"word\"";
  s.AccessibleName = "Your <secret> \"word\"";
  s.MaxLength = 8;
  return s;
}();
// Not editable, so it is expected as a span with an id and no name, which a browser would not
// submit.
constexpr TIWEditSettings kNote = [] {
  auto s = Field(place(ControlKind::Edit, "Note", 16, 300, 185, 30, 5));
  s.Editable = false;
  return s;
}();
// Invisible controls must leave no trace in the page, not even a hidden input.
constexpr TIWEditSettings kHidden = [] {
  auto s = Field(place(ControlKind::Edit, "Hidden", 0, 0, 70, 30, 6));
  s.Control.Visible = false;
  return s;
}();

// Shared by SampleForm and OtherForm, so the settings alone cannot tell the two forms apart.
constexpr TIWFormSettings kForm = [] {
  TIWFormSettings s{};
  s.Name = "Sample";
  return s;
}();

class SampleForm : public TIWAppForm {
 public:
  SampleForm()
      : TIWAppForm(kForm),
        text(*this, kText),
        go(*this, kGo),
        silver(*this, kSilver),
        plain(*this, kPlain),
        secret(*this, kSecret),
        note(*this, kNote),
        hidden(*this, kHidden) {}
  // Declared in a different order from the tab orders, so the order test cannot pass by following
  // declaration.
  TIWEdit text;
  TIWButton go;
  TIWButton silver;
  TIWButton plain;
  TIWEdit secret;
  TIWEdit note;
  TIWEdit hidden;
};

// Same form settings, other controls: must not be taken for SampleForm's page.
class OtherForm : public TIWAppForm {
 public:
  OtherForm() : TIWAppForm(kForm), go(*this, kGo) {}
  TIWButton go;
};

// The whole tag holding `marker`.
std::string tag_of(const std::string& page, std::string_view marker) {
  const auto at = page.find(marker);
  // An empty result matches none of the expected tags, so a missing marker fails the comparison
  // instead of throwing.
  if (at == std::string::npos) return {};
  const auto open = page.rfind('<', at);
  // The first '>' after the marker ends the tag only because attribute values are expected to have
  // theirs escaped; a raw one would cut the tag short and fail the comparison.
  const auto close = page.find('>', at);
  return page.substr(open, close + 1 - open);
}

// Three bytes are the longest form needed, since the caller passes at most four hex digits. For
// example 0x2028 becomes E2 80 A8.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads the double-quoted script string starting at `from`, the way a script
// engine would, and fails on any raw character that could end the string or
// the script element early. Returns the bytes the string stands for (as UTF-8).
std::optional<std::string> decode_js_string(std::string_view s, std::size_t from,
                                            std::size_t* end = nullptr) {
  // `from` must stand on the opening quote itself.
  if (from >= s.size() || s[from] != '"') return std::nullopt;
  std::string out;
  // Reads exactly `digits` hex digits at `at`, in either case, and gives nothing if the text ends
  // first or another character turns up.
  auto hex = [&](std::size_t at, std::size_t digits) -> std::optional<std::uint32_t> {
    if (at + digits > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char c = s[at + k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  };
  for (std::size_t i = from + 1; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      // Set only on success, to the position just past the closing quote, so the caller can check
      // what follows the string.
      if (end) *end = i + 1;
      return out;
    }
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&' || c == '\'') return std::nullopt;
    // Bytes from 0x80 up arrive here too and are copied as they are, so UTF-8 text and malformed
    // sequences both come through unchanged.
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char kind = s[i + 1];
    if (kind == 'x') {
      auto v = hex(i + 2, 2);
      if (!v || *v >= 0x80) return std::nullopt;  // \x80.. would be a Latin-1 character
      out.push_back(static_cast<char>(*v));
      i += 4;
    } else if (kind == 'u') {
      auto v = hex(i + 2, 4);
      if (!v) return std::nullopt;
      append_utf8(out, *v);
      i += 6;
    } else if (kind == '\\' || kind == '"') {
      out.push_back(kind);
      i += 2;
    } else {
      // Other escapes, such as \n, are refused although a script engine accepts them: the writer
      // is expected to use the hex forms.
      return std::nullopt;
    }
  }
  // The text ran out before a closing quote.
  return std::nullopt;
}

// Texts meant to break out of an attribute, an element or a script string.
const std::vector<std::string>& nasty_texts() {
  // Some literals need care when edited: the s suffix keeps the bytes after the NUL, and the split
  // before "end" stops the hex escape \xa9 from taking the e as another digit.
  static const std::vector<std::string> texts = {
      "<script>alert(1)</script>",
      "\"><img src=x onerror=alert(1)>",
      "' onfocus='alert(1)",
      "a&b &amp; &#60; &lt;",
      "</script><script>x()</script>",
      "\\\"); alert(1); (\"",
      "line1\r\nline2\nline3\r",
      "nul\0byte\x01\x1f\x7f"s,
      "sep\xe2\x80\xa8"
      "par\xe2\x80\xa9"
      "end",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "bad \xff\xfe \xe2\x80 \xc3",
      "<!-- --> ]]> `${x}`",
      std::string(600, '<'),
  };
  return texts;
}

TEST(PageRenderer, PageStructure) {
  SampleForm form;
  const std::string page = render_form_page(form, "/EXEC/3/0123456789ABCDEF01234567", std::nullopt);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">", 0), 0u);
  EXPECT_NE(page.find("</body></html>"), std::string::npos);
  EXPECT_EQ(page.find("<title"), std::string::npos);
  EXPECT_EQ(tag_of(page, "<form"),
            "<form id=\"IWForm\" method=\"POST\" enctype=\"application/x-www-form-urlencoded\" "
            "onsubmit=\"return false;\" action=\"/EXEC/3/0123456789ABCDEF01234567\">");
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"IW_Action\" value=\"\">"), std::string::npos);
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"IW_ActionParam\" value=\"\">"),
            std::string::npos);
  EXPECT_NE(page.find("history.go(1);"), std::string::npos);
  EXPECT_EQ(page.find("alert(\""), std::string::npos);  // no alert without a message
  // The press script: one press at a time, forgotten on blur, sent by the
  // script with the button's name in capitals.
  EXPECT_NE(page.find("if(iwBusy)return;"), std::string::npos);
  EXPECT_NE(page.find("addEventListener(\"blur\",function(){iwBusy=false;})"), std::string::npos);
  EXPECT_NE(page.find("f.elements[\"IW_Action\"].value=b.id;"), std::string::npos);
  EXPECT_NE(page.find("f.submit();"), std::string::npos);
  EXPECT_EQ(page.find("type=\"submit\""), std::string::npos);
  EXPECT_EQ(page.find("font-family"), std::string::npos);

  // The action path is an attribute like any other text.
  const std::string odd = render_form_page(form, "/EXEC/1/\"><x>", std::nullopt);
  EXPECT_NE(odd.find("action=\"/EXEC/1/&quot;&gt;&lt;x&gt;\""), std::string::npos);
}

TEST(PageRenderer, ControlsArePlacedSizedAndListedInTabOrder) {
  SampleForm form;
  // Gives the read-only control a text with markup in it, to show that element content is escaped
  // as well as attributes.
  form.note.set_text("a<b");
  const std::string page = render_form_page(form, "/EXEC/0/X", std::nullopt);

  EXPECT_EQ(tag_of(page, "id=\"GO\""),
            "<input type=\"button\" id=\"GO\" style=\"position:absolute;left:160px;top:272px;"
            "z-index:0;width:41px;height:33px;box-sizing:border-box;padding:0;font-size:10pt\" "
            "onclick=\"iwPress(this,1)\" value=\"Go\">");
  EXPECT_EQ(tag_of(page, "name=\"TEXT1\""),
            "<input type=\"text\" style=\"position:absolute;left:16px;top:8px;z-index:0;"
            "font-size:10pt\" size=\"26\" name=\"TEXT1\" value=\"\">");
  // A colour other than the button face is a background, a system colour is
  // resolved, and the caption is escaped.
  EXPECT_EQ(tag_of(page, "id=\"SILVER\""),
            "<input type=\"button\" id=\"SILVER\" style=\"position:absolute;left:64px;top:112px;"
            "z-index:0;width:41px;height:33px;box-sizing:border-box;padding:0;"
            "background-color:#C0C0C0;color:#000000;font-size:10pt;font-weight:bold;"
            "font-style:italic\" onclick=\"iwPress(this,1)\" value=\"&lt;&amp;&gt;\">");
  // Font.Enabled false: neither font nor background.
  EXPECT_EQ(tag_of(page, "id=\"PLAIN\""),
            "<input type=\"button\" id=\"PLAIN\" style=\"position:absolute;left:112px;top:112px;"
            "z-index:0;width:41px;height:33px;box-sizing:border-box;padding:0\" "
            "onclick=\"iwPress(this,1)\" value=\"Plain\">");
  EXPECT_EQ(
      tag_of(page, "name=\"SECRET\""),
      "<input type=\"password\" style=\"position:absolute;left:16px;top:40px;z-index:0;"
      "font-size:10pt\" size=\"10\" maxlength=\"8\" data-iw-required=\"Pass &quot;word&quot;\" "
      "aria-label=\"Your &lt;secret&gt; &quot;word&quot;\" name=\"SECRET\" value=\"\">");
  // No accessible name: no aria-label (TEXT1 above); none on plain text either.
  EXPECT_EQ(page.find("aria-label"), page.rfind("aria-label"));
  // Not editable: plain text, nothing that a press would send.
  EXPECT_NE(page.find("<span id=\"NOTE\" style=\"position:absolute;left:16px;top:300px;z-index:0;"
                      "font-size:10pt\">a&lt;b</span>"),
            std::string::npos);
  EXPECT_EQ(page.find("name=\"NOTE\""), std::string::npos);
  // Names are written in capitals in the page, so this is the form the hidden control's name would
  // take.
  EXPECT_EQ(page.find("HIDDEN"), std::string::npos);

  const std::vector<std::string_view> order = {"id=\"GO\"",     "name=\"TEXT1\"", "name=\"SECRET\"",
                                               "id=\"SILVER\"", "id=\"PLAIN\"",   "id=\"NOTE\""};
  // Each marker must lie strictly after the one before, so the list order is the order in the
  // document.
  std::size_t last = 0;
  for (auto marker : order) {
    SCOPED_TRACE(marker);
    const auto at = page.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, last);
    last = at;
  }
}

TEST(PageRenderer, FieldTextsComeBackLiterally) {
  SampleForm form;
  for (const std::string& text : nasty_texts()) {
    // The trace shows the escaped form, which keeps the failure message readable.
    SCOPED_TRACE(html_escape(text));
    form.text.set_text(text);
    const std::string page = render_form_page(form, "/EXEC/0/X", std::nullopt);
    EXPECT_EQ(field_value(page, "TEXT1"), text);
    // A text without markup characters may rightly appear in the page as it is, so only the others
    // must have no raw copy.
    if (text.find_first_of("<>&\"'") != std::string::npos) {
      EXPECT_EQ(page.find(text), std::string::npos) << "unescaped copy in the page";
    }
  }
}

TEST(PageRenderer, AlertCarriesTheMessageLiterallyAndStaysInsideItsScript) {
  SampleForm form;
  for (const std::string& message : nasty_texts()) {
    SCOPED_TRACE(html_escape(message));
    const std::string page = render_form_page(form, "/EXEC/0/X", message);
    const std::string lead = "window.addEventListener(\"load\",function(){alert(";
    const auto at = page.find(lead);
    ASSERT_NE(at, std::string::npos);
    std::size_t end = 0;
    EXPECT_EQ(decode_js_string(page, at + lead.size(), &end), message);
    constexpr std::string_view kTail = ");});</script>\n</body></html>\n";
    // Comparing everything after the closing quote, to the end of the page, shows that no part of
    // the message spilled out of the string.
    EXPECT_EQ(page.substr(end), kTail);
    // The element holding the alert opens once and closes once.
    const auto script = page.rfind("<script>", at);
    // Starting one past the script tag's own '<', the next '<' must already be the closing tag, so
    // the message added none.
    EXPECT_EQ(page.find('<', script + 1), page.find("</script>", script));
  }
}

TEST(PageRenderer, EachFormClassGetsItsOwnPageEvenWhenRenderedAtOnce) {
  SampleForm sample;
  OtherForm other;
  sample.text.set_text("s");
  const std::string sample_page = render_form_page(sample, "/EXEC/1/S", std::nullopt);
  const std::string other_page = render_form_page(other, "/EXEC/1/O", "o");
  EXPECT_EQ(field_value(sample_page, "TEXT1"), "s");
  EXPECT_EQ(other_page.find("TEXT1"), std::string::npos);
  EXPECT_NE(other_page.find("id=\"GO\""), std::string::npos);

  std::vector<std::thread> threads;
  // Threads count mismatches here and the test checks the number once, after they have joined.
  std::atomic<int> wrong{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // Both forms stay unchanged while the threads run, so each of the 2400 renders must equal
        // the page made beforehand. A mix-up between the two forms would show as a difference.
        if (render_form_page(sample, "/EXEC/1/S", std::nullopt) != sample_page) ++wrong;
        if (render_form_page(other, "/EXEC/1/O", "o") != other_page) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(HtmlEscape, EscapesTheMarkupCharactersOnly) {
  EXPECT_EQ(html_escape("a<b>c&d\"e'f\xc3\xa9"), "a&lt;b&gt;c&amp;d&quot;e&#39;f\xc3\xa9");
  EXPECT_EQ(html_escape(""), "");
  std::string js;
  append_js_string(js, "\"\\/'\n\0\xe2\x80\xa8\xe2\x80"s);
  EXPECT_EQ(js, "\"\\x22\\x5c/\\x27\\x0a\\x00\\u2028\xe2\x80\"");
}

TEST(PageRenderer, ResolvesColours) {
  EXPECT_EQ(resolve_color(clNone), std::nullopt);
  EXPECT_EQ(resolve_color(clInfoText), kInfoTextRgb);
  EXPECT_EQ(resolve_color(clSilver), 0xC0C0C0u);
  // The lowest byte is red: 0x11 moves to the top, giving 0x112233.
  EXPECT_EQ(resolve_color(0x00332211), 0x112233u);  // stored blue-green-red
  EXPECT_EQ(resolve_color(0xFF000001), std::nullopt);
}

TEST(Assets, ServesAValidSiteIcon) {
  // Lookup is by the exact path, so a longer path starting with the icon's name finds nothing.
  EXPECT_EQ(find_asset("/favicon.ico.x"), nullptr);
  EXPECT_EQ(find_asset("/"), nullptr);
  const Asset* icon = find_asset("/favicon.ico");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->content_type, "image/x-icon");
  const std::string_view b = icon->body;
  // Little-endian, as the icon format stores its numbers. The casts to unsigned char keep bytes
  // above 0x7F from being sign-extended into the result.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[at]) |
                                 static_cast<unsigned char>(b[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // 6 bytes of file header, 16 for one directory entry and 40 for the bitmap header. An assertion,
  // because the reads below index into the body at fixed offsets.
  ASSERT_GE(b.size(), 22u + 40u);
  EXPECT_EQ(u16(0), 0u);
  EXPECT_EQ(u16(2), 1u);  // icon
  EXPECT_EQ(u16(4), 1u);  // one image
  // The image's size (at 14) plus its offset (at 18) must reach exactly the end of the file.
  EXPECT_EQ(u32(14) + u32(18), b.size());
  EXPECT_EQ(u32(u32(18)), 40u);  // bitmap header where the entry says
  // The bitmap header gives twice the picture's height, as it counts the colour rows and the mask
  // rows. Byte 6 is the entry's width, so this also expects a square icon.
  EXPECT_EQ(u32(u32(18) + 8), 2u * static_cast<unsigned char>(b[6]));
}

}  // namespace
}  // namespace quorvia::web
