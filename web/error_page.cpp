/*
 * Builds the text that refuses a browser and the HTML page that shows an error message. Messages
 * are plain text with CRLF line ends; error_page() escapes them, and the built-in page's pre-wrap
 * style keeps their line breaks. The template is read again on every call, so a changed file shows
 * at once.
 */
#include "web/error_page.h"

#include <cstdio>
#include <memory>

#include "web/ascii.h"
#include "web/html_escape.h"

namespace quorvia::web {
namespace {

// A lost or expired session leaves the browser nowhere to go, so the page
// offers a new start at "/"; its language is the messages' own.
constexpr std::string_view kBuiltInPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{%APPNAME%} Error</title></head>\n"
    "<body><h1>{%APPNAME%} Error</h1>\n"
    "<p style=\"white-space:pre-wrap\">{%CONTENT%}</p>\n"
    "<p><a href=\"/\">Start again</a></p>\n"
    "</body></html>\n";

// A template is our own file; anything bigger than this is not one.
constexpr long kMaxTemplateBytes = 1 << 20;

// On false, `out` may already hold part of the file, so the caller must not use it.
bool read_template(const std::string& path, std::string& out) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    out.append(buffer, n);
    // Tested after each block, so an oversized file is given up at most one buffer past the limit;
    // exactly 1 MiB still passes.
    if (out.size() > static_cast<std::size_t>(kMaxTemplateBytes)) return false;
  }
  return !std::ferror(file.get());  // a folder opens but does not read
}

}  // namespace

std::string browser_refused_message(TIWBrowser detected, TIWBrowsers supported) {
  std::string message = "Your browser was detected as ";
  message += browser_name(detected);
  message += ".\r\nOne of the following browsers is required:\r\n";
  for (TIWBrowser kind : {brUnknown, brIE, brNetscape6, brOpera}) {
    if (!supported.contains(kind)) continue;
    message += "* ";
    message += browser_name(kind);
    message += "\r\n";
  }
  return message;
}

std::string error_page(std::string_view message, std::string_view description,
                       const std::string& template_dir) {
  std::string from_file;
  // The name is appended directly, so template_dir has to end with its separator; an empty one
  // means the current directory.
  const bool have_file = read_template(template_dir + "IWError.html", from_file);
  const std::string_view page = have_file ? std::string_view(from_file) : kBuiltInPage;

  const std::string content = html_escape(message);
  const std::string app_name =
      html_escape(description.empty() ? std::string_view("IntraWeb Application") : description);
  static constexpr std::string_view kContentMark = "{%CONTENT%}";
  static constexpr std::string_view kAppNameMark = "{%APPNAME%}";
  std::string out;
  // Only an estimate, with the name counted twice as in the built-in page; `out` grows if a
  // template repeats the marks.
  out.reserve(page.size() + content.size() + 2 * app_name.size());
  // One pass over the template, never over inserted text: a message that itself contains
  // "{%APPNAME%}" is shown with those characters. A "{" that starts neither mark is copied like
  // any other byte.
  for (std::size_t i = 0; i < page.size();) {
    if (page[i] == '{') {
      if (matches_ignoring_case(page, i, kContentMark)) {
        out += content;
        i += kContentMark.size();
        continue;
      }
      if (matches_ignoring_case(page, i, kAppNameMark)) {
        out += app_name;
        i += kAppNameMark.size();
        continue;
      }
    }
    out += page[i++];
  }
  return out;
}

}  // namespace quorvia::web
