/*
 * Drives Router by calling handle() directly, without a socket, and then checks the response, the
 * session list and the log lines. A GET of "/" starts a session and redirects to a URL that ends
 * in its identifier; the tests cut that identifier out and build /EXEC/<number>/<identifier> paths
 * from it. The fixture shares its controller and session list with the router, so a test can
 * change a handler or hold a session busy between requests. The last two tests check
 * redirect_target and http_date on their own.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/web/recording_doubles.h"
#include "web/error_page.h"
#include "web/session_list.h"

namespace quorvia::web {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kGecko = "Mozilla/5.0 (X11; rv:120.0) Gecko/20100101 Firefox/120.0";

// Keeps log lines in memory in the order written. The router is told through logging() whether to
// log, so a test can switch it off midway by clearing on.
class Log : public RequestLog {
 public:
  bool logging() const noexcept override { return on; }
  void log_line(std::string line) noexcept override { lines.push_back(std::move(line)); }
  bool on = true;
  std::vector<std::string> lines;
};

// The members are built in the order they are declared, so router_ comes after the controller,
// session list, clock value and log it is given, and is destroyed before them.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    controller_.MainFormClass = &testing::new_recording_form;
    controller_.TemplateDir = "/nonexistent/";
  }

  // The identifier is whatever follows the last slash of the redirect. This works because no start
  // query is sent, which would otherwise trail the identifier. A wrong status is only reported:
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string start() {
    const HttpResponse r = router_.handle({.method = "GET", .path = "/", .user_agent = kGecko});
    EXPECT_EQ(r.status, 302);
    return r.location.substr(r.location.rfind('/') + 1);
  }

  // The path is moved into path_ so that its text outlives the call to handle().
  HttpResponse request(std::string path, std::string_view method = "GET",
                       std::string_view body = "") {
    path_ = std::move(path);
    return router_.handle({.method = method, .path = path_, .user_agent = kGecko, .body = body});
  }

  // Builds the expected page from the same description and template directory the router's
  // controller holds, so whole bodies can be compared.
  std::string error(std::string_view message) const {
    return error_page(message, controller_.Description, controller_.TemplateDir);
  }

  testing::RecordingController controller_;
  SessionList sessions_;
  // The time the router sees. It stands still unless a test assigns to it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  Log log_;
  Router router_{controller_, sessions_, [this] { return now_; }, &log_};
  std::string path_;
};

// Taking the session out by hand plays the part of another request still running. The second
// request must get the not-found page and leave page_count at 0; once the session is put back, the
// same URL works, and its form posts to number 1, one above the number requested.
TEST_F(RouterTest, ABusySessionIsNotFoundAndNotDisturbed) {
  const std::string id = start();
  TIWApplication* busy = sessions_.take_out(id);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(request("/EXEC/0/" + id).body, error(kSessionNotFound));
  EXPECT_EQ(busy->page_count(), 0);
  sessions_.put_back(*busy, now_);

  const HttpResponse page = request("/EXEC/0/" + id);
  EXPECT_NE(page.body.find("action=\"/EXEC/1/" + id + "\""), std::string::npos);
  EXPECT_EQ(page.cache_control, "max-age=3600");
}

// Only the body_too_large flag marks the request as oversized; no body is passed. That take_out
// then succeeds shows the session was neither ended nor left busy.
TEST_F(RouterTest, AnOversizedRequestTouchesNoSession) {
  const std::string id = start();
  path_ = "/EXEC/0/" + id;
  const HttpResponse r = router_.handle(
      {.method = "POST", .path = path_, .user_agent = kGecko, .body_too_large = true});
  EXPECT_EQ(r.body, error(kRequestTooLarge));
  TIWApplication* s = sessions_.take_out(id);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->page_count(), 0);
  sessions_.put_back_unchanged(*s);
}

TEST_F(RouterTest, PostsRunTheSubmissionAndGetsDoNot) {
  const std::string id = start();
  // The recording page has no controls, so any action is unknown to it.
  HttpResponse page = request("/EXEC/0/" + id, "GET");
  EXPECT_EQ(page.body.find(kCannotFindSubmitComponent), std::string::npos);
  page = request("/EXEC/1/" + id, "POST", "IW_Action=IWBUTTON1");
  EXPECT_NE(page.body.find("Cannot find submit component."), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/EXEC/2/" + id + "\""), std::string::npos);
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{"New session: " + id, "Execute: " + id, "Execute: " + id}));
  // With logging off, a further request still runs but must leave the three lines as they are.
  log_.on = false;
  request("/EXEC/2/" + id);
  EXPECT_EQ(log_.lines.size(), 3u);
}

// The text of the handler's exception becomes the message on the error page, sent with status 200,
// and the session begun for the request is gone from the list.
TEST_F(RouterTest, AFailingNewSessionHandlerLeavesNoSession) {
  controller_.OnNewSession = [](TIWApplication&, std::unique_ptr<TIWAppForm>&) {
    throw std::runtime_error("Out of records.");
  };
  const HttpResponse r = router_.handle({.method = "GET", .path = "/", .user_agent = kGecko});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, error("Out of records."));
  EXPECT_EQ(sessions_.count(), 0u);
}

TEST_F(RouterTest, AHandlerMayGiveThePageItself) {
  // The event log is shared by the whole process, so entries left by earlier tests are dropped
  // first.
  testing::events().take();
  // With no form class set, the page can come only from the handler, through its second parameter.
  controller_.MainFormClass = nullptr;
  controller_.OnNewSession = [](TIWApplication& s, std::unique_ptr<TIWAppForm>& VMainForm) {
    s.SessionData = std::make_unique<testing::RecordingRecord>();
    VMainForm = testing::new_recording_form();
  };
  start();
  for (auto& s : sessions_.take_all_live()) sessions_.end(std::move(s));
  // The session's record must be destroyed before its page.
  EXPECT_EQ(testing::events().take(), (std::vector<std::string>{"record", "page"}));
}

// The space, control bytes, non-ASCII bytes, quote and angle brackets are encoded, while the
// existing %41 is kept and not turned into %2541. Only the end of the location is compared, since
// the identifier before it differs on every run.
TEST_F(RouterTest, TheStartQueryReachesTheFirstUrlWithoutBytesAUrlCannotHold) {
  const std::string query = "a=1&b=%41 x\x01\x7f\xc3\xa9\"<>";
  const HttpResponse r = router_.handle(
      {.method = "GET", .path = "/", .query = query, .host = "calc", .user_agent = kGecko});
  ASSERT_EQ(r.status, 302);
  const std::string suffix = "?a=1&b=%41%20x%01%7F%C3%A9%22%3C%3E";
  ASSERT_GT(r.location.size(), suffix.size());
  EXPECT_EQ(r.location.substr(r.location.size() - suffix.size()), suffix);
}

// The limit is inclusive: kMaxStartQuery bytes still redirect, and one more gives the error page.
// The final count of 1 is the session made by the first request.
TEST_F(RouterTest, AStartQueryTooLongForTheRedirectMakesNoSession) {
  const std::string longest(kMaxStartQuery, 'q');
  EXPECT_EQ(
      router_.handle({.method = "GET", .path = "/", .query = longest, .user_agent = kGecko}).status,
      302);
  const std::string longer(kMaxStartQuery + 1, 'q');
  const HttpResponse r =
      router_.handle({.method = "GET", .path = "/", .query = longer, .user_agent = kGecko});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, error(kRequestTooLarge));
  EXPECT_EQ(sessions_.count(), 1u);
}

// A host without a port gets the server's own, here 4000; a port in the header wins over it; and
// port 80 is left out as the default for http. A missing, empty or malformed host gives the bare
// path.
TEST(RedirectTarget, FollowsTheHostHeader) {
  struct Case {
    std::optional<std::string_view> host;
    const char* target;
  } cases[] = {
      {std::nullopt, "/P"},
      {"", "/P"},
      {"calc.example", "http://calc.example:4000/P"},
      {"calc.example:80", "http://calc.example/P"},
      {"calc.example:8080", "http://calc.example:8080/P"},
      {"127.0.0.1:4000", "http://127.0.0.1:4000/P"},
      {"[::1]", "http://[::1]:4000/P"},
      {"[::1]:80", "http://[::1]/P"},
      {"calc.example:", "/P"},  // a port that names none
      {"calc.example:99999", "/P"},
      {"calc.example:80x", "/P"},
      {"evil\"<script>", "/P"},  // not a host name: no absolute target
      {"a b", "/P"},
      {"[::1", "/P"},
      {"[zz]", "/P"},
      {":80", "/P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host.value_or("<none>")));
    EXPECT_EQ(redirect_target(c.host, 4000, "/P"), c.target);
  }
  // The server's own port is left out too when it is 80.
  EXPECT_EQ(redirect_target("h", 80, "/P"), "http://h/P");
}

// The first date has a one-digit day and hour, so it also checks the padding to 06 and 08.
TEST(HttpDate, IsTheFixedEnglishFormat) {
  EXPECT_EQ(http_date(std::chrono::system_clock::from_time_t(784111777)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(std::chrono::system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace quorvia::web
