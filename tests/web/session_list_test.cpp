#include "web/session_list.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "tests/web/recording_doubles.h"

namespace quorvia::web {
namespace {

using namespace std::chrono_literals;
using testing::events;

class SessionListTest : public ::testing::Test {
 protected:
  // The log outlives each test, and a list destroyed after a test body still adds entries for its
  // remaining sessions, so every test starts by emptying it.
  void SetUp() override { events().take(); }

  // Starts a session last active at the given time, with a record and a page that log their end.
  std::string start(std::chrono::steady_clock::time_point at) {
    const SessionIdentifier id = list_.start(brNetscape6, at, [](TIWApplication& s) {
      s.SessionData = std::make_unique<testing::RecordingRecord>();
      s.set_main_form(testing::new_recording_form());
    });
    return std::string(id.data(), id.size());
  }

  static std::vector<std::string> ids(const std::vector<std::unique_ptr<TIWApplication>>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.emplace_back(s->identifier());
    return out;
  }

  // All times are offsets from this one instant, so no test has to wait.
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  SessionList list_{[](std::size_t n) { events().add("count " + std::to_string(n)); }};
};

TEST_F(SessionListTest, IdentifiersAreUpperCaseHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = start(t0_);
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(list_.count(), 200u);
}

TEST(SessionListTag, TaggedIdentifiersBeginWithTheTagAndStayRandomAndDistinct) {
  for (const int tag : {0x00, 0x0A, 0xFF}) {
    SessionList list({}, {}, static_cast<std::uint8_t>(tag));
    // Two hex digits and the closing NUL. %02X keeps the leading zero, so tag 0x0A is expected as
    // "0A".
    char expected[3];
    std::snprintf(expected, sizeof expected, "%02X", tag);
    std::set<std::string> seen;
    std::set<char> third_digits;
    for (int i = 0; i < 200; ++i) {
      const SessionIdentifier digits =
          list.start(brNetscape6, std::chrono::steady_clock::now(),
                     [](TIWApplication& s) { s.set_main_form(testing::new_recording_form()); });
      const std::string id(digits.data(), digits.size());
      ASSERT_EQ(id.size(), 24u);
      EXPECT_EQ(id.substr(0, 2), expected) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
      // The digits after the tag are still random.
      third_digits.insert(id[2]);
      seen.insert(id);
      // Found in any letter case, the tag's digits too.
      std::string lower = id;
      // The cast matters because tolower is undefined for negative values other than EOF, which a
      // plain char may hold.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      TIWApplication* const found = list.take_out(lower);
      ASSERT_NE(found, nullptr);
      list.put_back_unchanged(*found);
    }
    EXPECT_EQ(seen.size(), 200u);
    // A fixed digit would give a set of one. With 200 random draws from 16 digits, 8 or fewer
    // different ones is too unlikely to matter.
    EXPECT_GT(third_digits.size(), 8u);
  }
  // Untagged, the first digits are as random as the rest.
  SessionList untagged;
  std::set<char> first_digits;
  for (int i = 0; i < 200; ++i) {
    first_digits.insert(untagged.start(
        brNetscape6, std::chrono::steady_clock::now(),
        [](TIWApplication& s) { s.set_main_form(testing::new_recording_form()); })[0]);
  }
  EXPECT_GT(first_digits.size(), 8u);
}

TEST_F(SessionListTest, ABusySessionCannotBeFoundUntilPutBack) {
  const std::string id = start(t0_);
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  TIWApplication* session = list_.take_out(lower);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->identifier(), id);
  EXPECT_EQ(list_.take_out(id), nullptr);  // busy
  EXPECT_EQ(list_.count(), 1u);            // yet it exists
  // Busy sessions are neither swept nor cleared.
  EXPECT_TRUE(list_.take_expired(t0_ + 1h, 10min).empty());
  EXPECT_TRUE(list_.take_all_live().empty());

  // Putting back unchanged keeps the last activity at t0_, whereas put_back sets it to the time
  // given, here five minutes later.
  list_.put_back_unchanged(*session);
  session = list_.take_out(id);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->last_activity(), t0_);
  list_.put_back(*session, t0_ + 5min);
  session = list_.take_out(id);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->last_activity(), t0_ + 5min);
  list_.put_back(*session, t0_ + 5min);

  // A well-formed identifier nobody has, one cut to 23 digits and an empty one all give null.
  EXPECT_EQ(list_.take_out("0123456789ABCDEF01234567"), nullptr);
  EXPECT_EQ(list_.take_out(id.substr(1)), nullptr);
  EXPECT_EQ(list_.take_out(""), nullptr);
}

TEST_F(SessionListTest, SweepTakesIdleSessionsNewestFirst) {
  const std::string a = start(t0_), b = start(t0_ + 1s), c = start(t0_ + 2s);
  const std::string busy = start(t0_), fresh = start(t0_ + 9min);
  TIWApplication* busy_session = list_.take_out(busy);
  // Renewing moves a session to the end of the list.
  list_.put_back(*list_.take_out(a), t0_ + 3s);

  // The limit is inclusive: at 10 min 2 s, c has been idle for exactly 10 min and b for 10 min 1
  // s, so both go, while a has been idle for 9 min 59 s. The busy session is older still but is
  // left alone.
  auto taken = list_.take_expired(t0_ + 10min + 2s, 10min);
  EXPECT_EQ(ids(taken), (std::vector<std::string>{c, b}));  // a is not yet idle long enough
  EXPECT_EQ(list_.count(), 5u);                             // taken, but not yet ended
  // Drops the counts logged by the five starts.
  events().take();
  for (auto& s : taken) list_.end(std::move(s));
  // Each end() reports the lower count before the session's record and page are destroyed.
  EXPECT_EQ(events().take(),
            (std::vector<std::string>{"count 4", "record", "page", "count 3", "record", "page"}));

  list_.put_back(*busy_session, t0_ + 10min);
  // Here the order is from the front of the list, the reverse of the sweep's. It follows when
  // sessions were put back and not their times: a, last active at 3 s, comes after fresh at 9 min.
  EXPECT_EQ(ids(list_.take_all_live()), (std::vector<std::string>{fresh, a, busy}));
}

TEST_F(SessionListTest, ActiveSessionsAreThoseServedSinceTheGivenTimeOrBusy) {
  const std::string old = start(t0_), recent = start(t0_), busy = start(t0_);
  const std::string never_shown = start(t0_ + 50s);
  list_.put_back(*list_.take_out(old), t0_ + 10s);
  list_.put_back(*list_.take_out(recent), t0_ + 40s);
  list_.put_back(*list_.take_out(busy), t0_ + 45s);
  ASSERT_NE(list_.take_out(busy), nullptr);

  EXPECT_EQ(list_.count(), 4u);
  // A start nobody asked the page of is never in use; a busy one always is.
  EXPECT_EQ(list_.count_active(t0_ + 30s), 2u);  // recent, busy
  EXPECT_EQ(list_.count_active(t0_), 3u);        // old too
  EXPECT_EQ(list_.count_active(t0_ + 50s), 1u);  // busy alone
  EXPECT_EQ(list_.count_active(t0_ + 10min), 1u);
}

// The setup throws after the record and page are in place. The exception reaches the caller, and
// the count has gone to 1 and back to 0 before the two are destroyed.
TEST_F(SessionListTest, AFailedStartLeavesNothing) {
  EXPECT_THROW(list_.start(brIE, t0_,
                           [](TIWApplication& s) {
                             s.SessionData = std::make_unique<testing::RecordingRecord>();
                             s.set_main_form(testing::new_recording_form());
                             throw std::runtime_error("no page today");
                           }),
               std::runtime_error);
  EXPECT_EQ(list_.count(), 0u);
  EXPECT_EQ(events().take(), (std::vector<std::string>{"count 1", "count 0", "record", "page"}));
  EXPECT_TRUE(list_.take_all_live().empty());
}

TEST_F(SessionListTest, DestroyingTheListEndsEverySessionBusyOnesToo) {
  {
    SessionList list;
    const SessionIdentifier id = list.start(brIE, t0_, [](TIWApplication& s) {
      s.SessionData = std::make_unique<testing::RecordingRecord>();
      s.set_main_form(testing::new_recording_form());
    });
    // The session is deliberately not put back, so it is still busy when the block ends and the
    // list is destroyed.
    ASSERT_NE(list.take_out(std::string_view(id.data(), id.size())), nullptr);
  }
  // This list was given no count callback, so only the record and page appear.
  EXPECT_EQ(events().take(), (std::vector<std::string>{"record", "page"}));
}

}  // namespace
}  // namespace quorvia::web
