/*
 * Checks the HTML error page, both built in and filled from an IWError.html template, and the
 * fixed texts shown to users. error_page takes the message, the application name and the template
 * folder, escapes the first two for HTML and puts them into the page. It falls back to the
 * built-in page when the folder holds no usable template.
 */
#include "web/error_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvia::web {
namespace {

TEST(ErrorPage, BuiltInPageCarriesTitleHeadingAndEscapedMessage) {
  // The folder does not exist, which forces the built-in page.
  const std::string page = error_page("a <b> & \"c\"", "My Intraweb Application", "/nonexistent/");
  EXPECT_NE(page.find("<title>My Intraweb Application Error</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>My Intraweb Application Error</h1>"), std::string::npos);
  EXPECT_NE(page.find("a &lt;b&gt; &amp; &quot;c&quot;"), std::string::npos);
  // A leftover opening mark would mean that a placeholder was not filled in.
  EXPECT_EQ(page.find("{%"), std::string::npos);
  // A way back from a lost session, and the page's language.
  EXPECT_NE(page.find("<a href=\"/\">Start again</a>"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  // An empty application name is replaced by a default title.
  EXPECT_NE(error_page("m", "", "/nonexistent/").find("<title>IntraWeb Application Error</title>"),
            std::string::npos);
}

TEST(ErrorPage, TemplatePlaceholdersAreFoundIgnoringCase) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quorvia-error-page-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // error_page reads it. The last two marks lack their closing part and must come out unchanged.
  std::ofstream(dir / "IWError.html") << "[{%content%}|{%AppName%}|{%CONTENT%}|{%CONTENT}|{%]";
  const std::string page = error_page("<{%APPNAME%}>", "A&B", dir.string() + "/");
  // A folder of that name is no template.
  std::filesystem::remove(dir / "IWError.html");
  // The path exists but is a directory, so finding the name alone must not select the template.
  std::filesystem::create_directories(dir / "IWError.html");
  const std::string fallback = error_page("m", "A", dir.string() + "/");
  // Both pages are already held in strings, so the folder can go before the checks.
  std::filesystem::remove_all(dir);

  // The message is not searched again for placeholders.
  EXPECT_EQ(page, "[&lt;{%APPNAME%}&gt;|A&amp;B|&lt;{%APPNAME%}&gt;|{%CONTENT}|{%]");
  EXPECT_NE(fallback.find("<title>A Error</title>"), std::string::npos);
}

TEST(ErrorPage, Messages) {
  EXPECT_EQ(browser_refused_message(brUnknown, {brIE, brNetscape6}),
            "Your browser was detected as Unknown or Unrecognized.\r\n"
            "One of the following browsers is required:\r\n"
            "* Internet Explorer\r\n"
            "* Netscape 6 (Gecko)\r\n");
  // The browsers are passed as Opera, Unknown but listed the other way round: the order comes from
  // the set, not from the caller.
  EXPECT_EQ(browser_refused_message(brIE, {brOpera, brUnknown}),
            "Your browser was detected as Internet Explorer.\r\n"
            "One of the following browsers is required:\r\n"
            "* Unknown or Unrecognized\r\n"
            "* Opera\r\n");
  // The text is compared exactly, including the double space before "depends" and the CRLF pairs.
  EXPECT_EQ(kResyncWarning,
            "You have attempted to post or refresh data from a page that  depends on information "
            "that is no longer available to the server application.\r\n\r\nYour attempted "
            "changes will be ignored. You will now be resynced to the current place in the "
            "application.");
  EXPECT_EQ(kSessionNotFound, "Session not found. Session may have expired.");
  EXPECT_EQ(kBrowserChanged,
            "Security Exception: The browser you are using is different than the one that is "
            "assigned to the specified session.");
}

}  // namespace
}  // namespace quorvia::web
