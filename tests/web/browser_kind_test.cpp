/*
 * Checks how browser_kind sorts User-Agent strings into four kinds and how browser_name words them
 * for display. Opera is recognised ahead of Gecko, and an MSIE mark counts only with a high enough
 * version; what matches nothing is brUnknown.
 */
#include "web/browser_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvia::web {
namespace {

TEST(BrowserKind, ClassifiesUserAgents) {
  // For MSIE the number up to the first dot decides: 4.01 gives 4 and is brIE, 3.02 gives 3 and is
  // brUnknown. A leading $ means hexadecimal, so $A is 10 and passes, while unreadable text counts
  // as 0 and fails. Chrome lands in brNetscape6 through the words "like Gecko".
  struct Case {
    const char* ua;
    TIWBrowser kind;
  } cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", brNetscape6},
      {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120",
       brNetscape6},
      {"Opera/9.80 (X11; Linux x86_64) Presto/2.12 Version/12.16", brOpera},
      {"mozilla/5.0 gecko opera", brOpera},  // Opera wins over Gecko, any case
      {"Mozilla/4.0 (compatible; MSIE 4.01; Windows 98)", brIE},
      {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1)", brIE},
      {"Mozilla/4.0 (compatible; msie 6.0)", brIE},
      {"Mozilla/2.0 (compatible; MSIE 3.02; Windows 95)", brUnknown},
      {"Mozilla/4.0 (compatible; MSIE 4", brIE},              // no "." : the rest is read
      {"Mozilla/4.0 (compatible; MSIE 5b; Win)", brUnknown},  // unreadable: 0
      {"MSIE  5.5", brIE},                                    // blanks before the digits
      {"MSIE $A.0", brIE},                                    // read like an integer field
      {"MSIE -7.0", brUnknown},
      {"MSIE 4.0 MSIE 2.0", brIE},  // the first mark counts
      {"MSIE5.0", brUnknown},       // the blank belongs to the mark
      {"Wget/1.21", brUnknown},
      {"", brUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ua);
    EXPECT_EQ(browser_kind(c.ua), c.kind);
  }
}

TEST(BrowserKind, Names) {
  EXPECT_EQ(browser_name(brUnknown), "Unknown or Unrecognized");
  EXPECT_EQ(browser_name(brIE), "Internet Explorer");
  EXPECT_EQ(browser_name(brNetscape6), "Netscape 6 (Gecko)");
  EXPECT_EQ(browser_name(brOpera), "Opera");
  // The set holds just the kinds listed, so the other two must be absent.
  const TIWBrowsers set{brIE, brNetscape6};
  EXPECT_TRUE(set.contains(brIE) && set.contains(brNetscape6));
  EXPECT_FALSE(set.contains(brUnknown) || set.contains(brOpera));
}

}  // namespace
}  // namespace quorvia::web
