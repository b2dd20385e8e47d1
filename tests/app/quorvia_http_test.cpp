// The application end to end: the real listener on a loopback port, the
// calculator page and its controller, a real HTTP client.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/app/loopback_app.h"
#include "tests/web/http_client.h"
#include "web/error_page.h"
#include "web/web_layer.h"

namespace quorvia::app {
namespace {

using namespace quorvia::web;

using namespace std::chrono_literals;
using testing::alert_text;
using testing::field_value;
using testing::form_action;
using testing::form_body;
using testing::Reply;
using testing::Request;
using testing::send_request;

// Drives the application through HTTP requests. A path reads /EXEC/track/session: the track must
// match the one the session expects, and an accepted request moves it on by one, so the tracks in
// a test have to be kept in step with the requests before them.
class HttpTest : public LoopbackApp {
 protected:
  // Virtual so that a derived fixture can change the listener's limits. SetUp() makes the call,
  // when the whole object exists; from a constructor the override would not be reached.
  virtual ListenerLimits limits() const { return {}; }
  void SetUp() override { start(limits()); }

  Reply get(const std::string& path, const std::string& ua = testing::kGecko) {
    return send_request({.url = base_ + path, .user_agent = ua});
  }

  // Posts exactly the given fields. A test leaves one out to see what a missing field does, and
  // the track in the path is the caller's to count.
  Reply press(const std::string& path, const std::vector<std::pair<std::string, std::string>>& f) {
    return send_request({.method = "POST", .url = base_ + path, .body = form_body(f)});
  }

  // Builds the expected page with the same function as the server, so tests compare whole bodies.
  // The folder must match the TemplateDir that start() sets; it names no template, which gives the
  // built-in page.
  static std::string error_body(std::string_view message) {
    return error_page(message, "My Intraweb Application", "/nonexistent/");
  }
};

// A start request creates the session and answers with a redirect to track 0 of it, before any
// page has been shown.
TEST_F(HttpTest, StartRedirectsToTheFirstPageWithAnAbsoluteTarget) {
  const Reply reply = get("/");
  EXPECT_EQ(reply.status, 302);
  const std::string location = reply.header("location");
  const std::string prefix = "http://127.0.0.1:" + std::to_string(layer_->port()) + "/EXEC/0/";
  EXPECT_EQ(location.substr(0, prefix.size()), prefix);
  // The identifier is 24 upper-case hexadecimal digits. The size is checked together with the
  // alphabet below, since the search alone would also pass for a shorter identifier.
  EXPECT_EQ(location.size(), prefix.size() + 24);
  EXPECT_EQ(location.find_first_not_of("0123456789ABCDEF", prefix.size()), std::string::npos)
      << location;
  EXPECT_EQ(reply.header("cache-control"), "no-cache");
  EXPECT_FALSE(reply.has_header("expires"));
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_EQ(layer_->session_count(), 1u);
}

// The target repeats the host the client named. Without a port in the header the listener's own is
// added, :80 is dropped as the default for http, and another port is kept. An empty Host line
// gives a target with no scheme or host. The query is carried undecoded, so %20 stays %20.
TEST_F(HttpTest, RedirectTargetFollowsTheHostHeaderAndCarriesTheQuery) {
  const std::string port = std::to_string(layer_->port());
  struct Case {
    std::string host_header, query, expected_prefix, expected_suffix;
  } cases[] = {
      {"Host:", "", "/EXEC/0/", ""},
      {"Host: calc.example", "", "http://calc.example:" + port + "/EXEC/0/", ""},
      {"Host: calc.example:80", "", "http://calc.example/EXEC/0/", ""},
      {"Host: calc.example:8080", "?a=1&b=%20x", "http://calc.example:8080/EXEC/0/", "?a=1&b=%20x"},
      {"Host: [::1]:9000", "", "http://[::1]:9000/EXEC/0/", ""},
      {"Host:", "?q", "/EXEC/0/", "?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_header + c.query);
    const Reply reply = send_request({.url = base_ + "/" + c.query, .headers = {c.host_header}});
    ASSERT_EQ(reply.status, 302);
    const std::string location = reply.header("location");
    // Fatal on purpose: with a location shorter than the suffix, the subtraction two checks below
    // would wrap round and substr would throw. The 24 is the length of the identifier between
    // prefix and suffix.
    ASSERT_EQ(location.size(), c.expected_prefix.size() + 24 + c.expected_suffix.size());
    EXPECT_EQ(location.substr(0, c.expected_prefix.size()), c.expected_prefix);
    EXPECT_EQ(location.substr(location.size() - c.expected_suffix.size()), c.expected_suffix);
  }
}

// One session taken through eight requests, tracks 0 to 7. Each form action must name the track
// after the one just used, so adding or removing a request here means renumbering those that
// follow.
TEST_F(HttpTest, PressesRunOnTheSessionsPage) {
  const std::string id = new_session();
  Reply page = get("/EXEC/0/" + id);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), "");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "");
  EXPECT_EQ(form_action(page.body), "/EXEC/1/" + id);
  // Unlike the redirect and the error pages, a form page may be cached for an hour.
  EXPECT_EQ(page.header("cache-control"), "max-age=3600");
  EXPECT_TRUE(page.has_header("expires"));
  EXPECT_EQ(alert_text(page.body), "<none>");

  // The submitted "x" in the result field is overwritten by the sum, 2 + 3 = 5.
  page = press("/EXEC/1/" + id, {{"IWEDIT1", "2"},
                                 {"IWEDIT2", "3"},
                                 {"IWEDIT3", "x"},
                                 {"IW_Action", "IWBUTTON1"},
                                 {"IW_ActionParam", ""}});
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), "2");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "5");
  EXPECT_EQ(form_action(page.body), "/EXEC/2/" + id);
  EXPECT_EQ(alert_text(page.body), "<none>");

  // Names ignoring case.
  page = press("/EXEC/2/" + id, {{"iwedit1", "7"}, {"IwEdit2", "8"}, {"iw_action", "iwbutton1"}});
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "15");

  // A fault: the texts stay as submitted and the alert carries the message.
  const std::string markup = "<a href=\"x\">&'\\";
  page =
      press("/EXEC/3/" + id,
            {{"IWEDIT1", markup}, {"IWEDIT2", "3"}, {"IWEDIT3", "9"}, {"IW_Action", "IWBUTTON1"}});
  // Quotes, angle brackets, ampersand and backslash must survive the trip into the page's markup
  // and back out as the same text.
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), markup);
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "9");
  EXPECT_EQ(alert_text(page.body), "'" + markup + "' is not a valid floating point value");

  // A NUL in a hand-made body: the alert carries the whole message.
  page = send_request({.method = "POST",
                       .url = base_ + "/EXEC/4/" + id,
                       .body = "IWEDIT1=q%00z&IWEDIT2=3&IW_Action=IWBUTTON1"});
  // The length is given because a plain literal would end at the NUL. The quoted text takes 5
  // characters and the rest of the message 36, which makes 41.
  EXPECT_EQ(alert_text(page.body), std::string("'q\0z' is not a valid floating point value", 41));
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), std::string("q\0z", 3));

  // "/" by zero is quiet; a missing result field is emptied first.
  page = press("/EXEC/5/" + id, {{"IWEDIT1", "1"}, {"IWEDIT2", "0"}, {"IW_Action", "IWBUTTON4"}});
  EXPECT_EQ(alert_text(page.body), "<none>");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "");

  const std::string long_text(700, '7');
  // Clear empties the fields whatever was submitted, here a text of 700 digits and a result of
  // "r".
  page = press(
      "/EXEC/6/" + id,
      {{"IWEDIT1", long_text}, {"IWEDIT2", ""}, {"IWEDIT3", "r"}, {"IW_Action", "IWBUTTON20"}});
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), "");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "");
  // An action that names a field instead of a button still stores the submitted text, uncut at 700
  // characters, and moves the track on to 8.
  page = press("/EXEC/7/" + id, {{"IWEDIT1", long_text}, {"IW_Action", "IWEDIT1"}});
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), long_text);
  EXPECT_EQ(form_action(page.body), "/EXEC/8/" + id);
}

// Connections kept between requests, as an edge in front of the program
// keeps them.
class KeptConnectionTest : public HttpTest {
 protected:
  // A keep-alive time is what makes the listener hold connections open. With the default limits of
  // the base fixture replies carry "Connection: close", which would fail the checks on reused
  // connections.
  ListenerLimits limits() const override { return {.keep_alive = 30s}; }

  // Starts a session over the given client. The missing Connection header shows that the server
  // means to keep the connection.
  std::string start_on(testing::Client& client) {
    const Reply reply = client.send({.url = base_ + "/"});
    EXPECT_EQ(reply.status, 302);
    EXPECT_FALSE(reply.has_header("connection"));
    const std::string location = reply.header("location");
    return location.substr(location.rfind('/') + 1);
  }
  // Presses "+" without sending the result field, so a sum read back from the page comes from this
  // press and not from an echoed text.
  Reply press_on(testing::Client& client, const std::string& path, const std::string& a,
                 const std::string& b) {
    return client.send(
        {.method = "POST",
         .url = base_ + path,
         .body = form_body({{"IWEDIT1", a}, {"IWEDIT2", b}, {"IW_Action", "IWBUTTON1"}})});
  }
};

// The count of new connections covers the latest request: 1 after the start, then 0 for every
// press. The first press uses track 0 straight away, as no page has been fetched.
TEST_F(KeptConnectionTest, PressesOfASessionGoOnOneConnection) {
  testing::Client client;
  const std::string id = start_on(client);
  EXPECT_EQ(client.new_connections(), 1);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Reply page = press_on(client, "/EXEC/" + std::to_string(i) + "/" + id, std::to_string(i),
                                std::to_string(10 * i));
    EXPECT_EQ(client.new_connections(), 0);
    // The operands are i and 10 * i, so each round has its own sum: the last one, with i = 3,
    // gives 3 + 30 = 33.
    EXPECT_EQ(field_value(page.body, "IWEDIT3"), std::to_string(11 * i));
    EXPECT_EQ(form_action(page.body), "/EXEC/" + std::to_string(i + 1) + "/" + id);
    EXPECT_FALSE(page.has_header("connection"));
  }
}

// Both sessions use the same tracks in turn on one connection, which shows that a session is found
// by the identifier in the path and not by the connection it arrives on.
TEST_F(KeptConnectionTest, TwoSessionsShareOneConnection) {
  testing::Client client;
  const std::string first = start_on(client), second = start_on(client);
  EXPECT_EQ(client.new_connections(), 0);
  ASSERT_NE(first, second);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string track = "/EXEC/" + std::to_string(i) + "/";
    const Reply a = press_on(client, track + first, "1", std::to_string(i));
    const Reply b = press_on(client, track + second, "100", std::to_string(i));
    EXPECT_EQ(client.new_connections(), 0);
    // The operands keep the sessions' answers apart: with i = 2 the first shows 1 + 2 = 3 and the
    // second 100 + 2 = 102.
    EXPECT_EQ(field_value(a.body, "IWEDIT3"), std::to_string(1 + i));
    EXPECT_EQ(form_action(a.body), "/EXEC/" + std::to_string(i + 1) + "/" + first);
    EXPECT_EQ(field_value(b.body, "IWEDIT3"), std::to_string(100 + i));
    EXPECT_EQ(form_action(b.body), "/EXEC/" + std::to_string(i + 1) + "/" + second);
  }
  EXPECT_EQ(layer_->session_count(), 2u);
}

// A repeated track, as from the browser's Back button, must not run the press again. The page is
// shown as it stands, with a warning and the track it still expects.
TEST_F(HttpTest, AnOldTrackGetsTheResyncAlertAndChangesNothing) {
  const std::string id = new_session();
  get("/EXEC/0/" + id);
  Reply page =
      press("/EXEC/1/" + id, {{"IWEDIT1", "2"}, {"IWEDIT2", "3"}, {"IW_Action", "IWBUTTON1"}});
  ASSERT_EQ(field_value(page.body, "IWEDIT3"), "5");

  page = press("/EXEC/1/" + id, {{"IWEDIT1", "4"}, {"IWEDIT2", "4"}, {"IW_Action", "IWBUTTON1"}});
  EXPECT_EQ(alert_text(page.body), kResyncWarning);
  // The late press sent 4 and 4. Had it been accepted, the fields would show 4 and a sum of 8
  // instead of 2 and 5, and the action would name track 3.
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), "2");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "5");
  EXPECT_EQ(form_action(page.body), "/EXEC/2/" + id);

  // The identifier in lower case names the same session.
  std::string lower = id;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  page = get("/exec/2/" + lower);
  EXPECT_EQ(alert_text(page.body), "<none>");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "5");
  // The page writes the path and the identifier in their upper-case form, however the request
  // spelled them.
  EXPECT_EQ(form_action(page.body), "/EXEC/3/" + id);
}

// The first request passes because "first" reads as 0 and a new session expects 0. The second
// reads as 0 again while the session expects 1, so it gets the warning.
TEST_F(HttpTest, AnUnreadableTrackCountsAsZero) {
  const std::string id = new_session();
  Reply page = get("/EXEC/first/" + id);
  EXPECT_EQ(alert_text(page.body), "<none>");
  EXPECT_EQ(form_action(page.body), "/EXEC/1/" + id);
  page = get("/EXEC/first/" + id);
  EXPECT_EQ(alert_text(page.body), kResyncWarning);
  // Hexadecimal and blanks read like an integer field.
  page = get("/EXEC/$1/" + id);
  // "$1" reads as 1 and is accepted, which also shows that the warning before it left the expected
  // track at 1.
  EXPECT_EQ(alert_text(page.body), "<none>");
  EXPECT_EQ(form_action(page.body), "/EXEC/2/" + id);
}

// The cases cover an identifier of the right form with no session, one digit too many, no
// identifier, another browser than the session began with, an unknown path, and a refused browser.
// That last user agent also holds "gecko", yet it is taken for Opera, in capitals too.
TEST_F(HttpTest, UnusableRequestsGetTheErrorPage) {
  const std::string id = new_session();
  struct Case {
    std::string path, ua, message;
  } cases[] = {
      {"/EXEC/0/0123456789ABCDEF01234567", testing::kGecko, std::string(kSessionNotFound)},
      {"/EXEC/0/" + id + "0", testing::kGecko, std::string(kSessionNotFound)},
      {"/EXEC/0", testing::kGecko, std::string(kSessionNotFound)},
      {"/EXEC/0/" + id, testing::kMsie6, std::string(kBrowserChanged)},
      {"/nothing/here", testing::kGecko, std::string(kInvalidCommand)},
      {"/", "Mozilla/5.0 (X11) gecko OPERA/9.80",
       browser_refused_message(brOpera, {brIE, brNetscape6})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.ua);
    const Reply reply = get(c.path, c.ua);
    // Error pages are sent with status 200, so a client has to tell them by their body.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, error_body(c.message));
    EXPECT_FALSE(reply.has_header("cache-control"));
    EXPECT_FALSE(reply.has_header("expires"));
    EXPECT_EQ(reply.header("connection"), "close");
  }
  // The changed browser left the session as it was: track 0 is still current.
  const Reply page = get("/EXEC/0/" + id);
  EXPECT_EQ(alert_text(page.body), "<none>");
  EXPECT_EQ(form_action(page.body), "/EXEC/1/" + id);
  // Still the session made at the top: the refused start at "/" created none.
  EXPECT_EQ(layer_->session_count(), 1u);
}

TEST_F(HttpTest, RefusedBrowsersGetTheBrowserMessage) {
  // Follows directly on the detected browser's name in the expected message, hence the leading
  // full stop. The lines end in CR LF, and the bodies are compared byte for byte.
  const std::string required =
      ".\r\nOne of the following browsers is required:\r\n* Internet Explorer\r\n"
      "* Netscape 6 (Gecko)\r\n";
  // The accepted versions of Internet Explorer here are 4.01 and 10.0, while 3.02 counts as
  // unknown. 10.0 also guards against reading just the first digit, which would make it version 1.
  struct Case {
    const char* ua;
    const char* refused_as;  // nullptr: a session starts
  } cases[] = {
      {"Opera/9.80 (X11; Linux x86_64) Presto Gecko", "Opera"},
      {"Mozilla/2.0 (compatible; MSIE 3.02; Windows 95)", "Unknown or Unrecognized"},
      {"Wget/1.21", "Unknown or Unrecognized"},
      {"Mozilla/4.0 (compatible; MSIE 4.01; Windows 98)", nullptr},
      {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ua);
    const Reply reply = get("/", c.ua);
    if (c.refused_as == nullptr) {
      EXPECT_EQ(reply.status, 302);
    } else {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body,
                error_body(std::string("Your browser was detected as ") + c.refused_as + required));
    }
  }
  // One session for each of the two rows with a null refused_as; refusals leave none behind.
  EXPECT_EQ(layer_->session_count(), 2u);
}

TEST_F(HttpTest, ErrorPageComesFromTheTemplateWhenThereIsOne) {
  // The process number keeps test runs at the same time from sharing a folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("quorvia-template-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the request is sent. The two spellings of the content mark check that case is ignored and that
  // every occurrence is replaced.
  std::ofstream(dir / "IWError.html") << "<b>{%content%}</b> in {%AppName%}; {%CONTENT%}";
  layer_->controller().TemplateDir = dir.string() + "/";
  const Reply reply = get("/EXEC/0/<gone>");
  // Removed after the reply has arrived but before the check, so a failed check leaves no folder
  // behind.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(reply.body, std::string("<b>") + std::string(kSessionNotFound) +
                            "</b> in My Intraweb Application; " + std::string(kSessionNotFound));
}

// Session a is pressed with "*", giving 2 * 2 = 4. Session b must stay empty, and a must still
// hold its result when asked again at track 1.
TEST_F(HttpTest, SessionsAreIndependent) {
  const std::string a = new_session(), b = new_session();
  ASSERT_NE(a, b);
  press("/EXEC/0/" + a, {{"IWEDIT1", "2"}, {"IWEDIT2", "2"}, {"IW_Action", "IWBUTTON3"}});
  const Reply page_b = get("/EXEC/0/" + b);
  EXPECT_EQ(field_value(page_b.body, "IWEDIT1"), "");
  EXPECT_EQ(field_value(page_b.body, "IWEDIT3"), "");
  const Reply page_a = get("/EXEC/1/" + a);
  EXPECT_EQ(field_value(page_a.body, "IWEDIT3"), "4");
}

// The test's clock decides how long a session has been idle, but the sweep itself runs in real
// time. So each jump of the clock is followed by a real wait.
TEST_F(HttpTest, IdleSessionsExpireAfterTheTimeout) {
  const std::string id = new_session();
  get("/EXEC/0/" + id);
  clock_.advance(9min + 59s);
  std::this_thread::sleep_for(30ms);  // several sweeps see it
  Reply page =
      press("/EXEC/1/" + id, {{"IWEDIT1", "1"}, {"IWEDIT2", "1"}, {"IW_Action", "IWBUTTON1"}});
  // The session is still usable just short of ten minutes. This press also restarts its idle time,
  // so the next jump is measured from here.
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "2");

  clock_.advance(12min);
  // Polls for up to 400 * 5 ms, about two seconds, and leaves as soon as the sweep has removed the
  // session.
  for (int i = 0; i < 400 && layer_->session_count() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(layer_->session_count(), 0u);
  EXPECT_EQ(get("/EXEC/2/" + id).body, error_body(kSessionNotFound));

  const std::string fresh = new_session();
  page = get("/EXEC/0/" + fresh);
  EXPECT_EQ(field_value(page.body, "IWEDIT1"), "");
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "");
}

// The same oversized body is sent in three ways, since the server may learn its size from the
// announced length or while reading. All three use track 0, and a refusal must not use it up.
TEST_F(HttpTest, AnOversizedBodyIsRefusedAndTheSessionGoesOn) {
  const std::string id = new_session();
  // One byte over the default limit even before the field name is added.
  const std::string huge(ListenerLimits{}.max_body_bytes + 1, 'a');
  Reply reply =
      send_request({.method = "POST", .url = base_ + "/EXEC/0/" + id, .body = "IWEDIT1=" + huge});
  EXPECT_EQ(reply.body, error_body(kRequestTooLarge));
  // Sent at once, without waiting for the server's go-ahead.
  reply = send_request({.method = "POST",
                        .url = base_ + "/EXEC/0/" + id,
                        .body = "IWEDIT1=" + huge,
                        .headers = {"Expect:"}});
  // The transfer error is printed because a connection closed while the body is still being sent
  // can cost the client the reply.
  EXPECT_EQ(reply.body, error_body(kRequestTooLarge)) << curl_easy_strerror(reply.error);
  // Sent in chunks, so the length is only known once it is over.
  reply = send_request({.method = "POST",
                        .url = base_ + "/EXEC/0/" + id,
                        .body = "IWEDIT1=" + huge,
                        .headers = {"Transfer-Encoding: chunked"}});
  EXPECT_EQ(reply.body, error_body(kRequestTooLarge));

  const Reply page =
      press("/EXEC/0/" + id, {{"IWEDIT1", "2"}, {"IWEDIT2", "3"}, {"IW_Action", "IWBUTTON3"}});
  // 2 * 3 = 6 at track 0: the session kept its place through all three refusals.
  EXPECT_EQ(field_value(page.body, "IWEDIT3"), "6");
}

// No exact answer is demanded for the 100,000-character header, just that no session start comes
// of it. The request after it shows that the listener still serves.
TEST_F(HttpTest, OversizedHeadersAreRefusedAndTheServerGoesOn) {
  const Reply reply =
      send_request({.url = base_ + "/", .headers = {"X-Padding: " + std::string(100000, 'p')}});
  EXPECT_NE(reply.status, 302);
  EXPECT_EQ(get("/").status, 302);
}

// The controller's Port must hold the port really in use, as it is what the second layer is given
// to provoke the clash.
TEST_F(HttpTest, TheChosenPortIsWrittenBackAndATakenPortIsRefused) {
  ASSERT_GT(layer_->port(), 0);
  EXPECT_EQ(layer_->controller().Port, layer_->port());

  WebLayer second;
  second.create_controller(&construct<TIWServerController, TIWServerControllerBase>,
                           &construct<TQuorvia, TIWAppForm>);
  second.controller().Port = layer_->port();
  try {
    second.start_listener();
    // Reached if no exception came. FAIL() returns from the test, and another type of exception
    // would pass the catch below and fail the test too.
    FAIL() << "a taken port was accepted";
  } catch (const ListenError& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
}

// After shutdown() the sessions are gone and the client gets a transfer error, not an error page.
TEST_F(HttpTest, AStoppedListenerAnswersNothing) {
  const std::string id = new_session();
  layer_->shutdown();
  EXPECT_EQ(layer_->session_count(), 0u);
  const Reply reply = get("/EXEC/0/" + id);
  EXPECT_NE(reply.error, CURLE_OK);
}

}  // namespace
}  // namespace quorvia::app
