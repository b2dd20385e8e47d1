/*
 * Drives the connection books and their roster with descriptors and times set by hand, so each
 * pick follows from the test's own numbers and no socket is opened. A test adds connections to a
 * roster's books and moves them between waiting, busy and idle. `make_way` then picks one
 * connection across the books, and `take_leaving` on the book that holds it hands the pick over.
 */
#include "web/http/connection_book.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace quorvia::web {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionBook::Clock;

AddressKey ipv4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &a.sin_addr);
  return address_key(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// The descriptors picked, in the order they were picked.
std::vector<int> leaving(ConnectionBook& book) {
  // Taking empties the book's list of picks, so a second call without a new `make_way` in between
  // gives nothing.
  std::vector<TrackedConnection*> picked;
  book.take_leaving(picked);
  std::vector<int> fds;
  for (const TrackedConnection* c : picked) fds.push_back(c->fd);
  return fds;
}

TEST(ConnectionBook, AnIPv4AddressAndItsMappedFormAreOneKey) {
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:10.1.2.3", &a6.sin6_addr);
  EXPECT_EQ(address_key(reinterpret_cast<const sockaddr*>(&a6), sizeof a6), ipv4("10.1.2.3"));
  EXPECT_NE(ipv4("10.1.2.3"), ipv4("10.1.2.4"));
}

TEST(ConnectionRoster, WaitingMakeWayBeforeIdleOldestFirstAndBusyNever) {
  ConnectionRoster roster(2, false);
  const Clock::time_point t0{};
  std::array<TrackedConnection, 6> c{};
  for (int i = 0; i < 6; ++i) c[static_cast<std::size_t>(i)].fd = 10 + i;
  ConnectionBook& a = roster.book(0);
  ConnectionBook& b = roster.book(1);
  a.add(c[0], t0 + 1s);  // kept: idle since 5 s
  a.busy(c[0]);
  a.rest(c[0], t0 + 5s);
  b.add(c[1], t0 + 2s);  // waiting since 2 s
  a.add(c[2], t0 + 3s);  // waiting since 3 s
  b.add(c[3], t0 + 4s);  // busy
  b.busy(c[3]);
  b.add(c[4], t0 + 0s);  // kept: idle since 6 s, then waiting again since 7 s
  b.busy(c[4]);
  b.rest(c[4], t0 + 6s);
  b.wait(c[4], t0 + 7s);
  a.add(c[5], t0 + 8s);  // idle since 9 s
  a.busy(c[5]);
  a.rest(c[5], t0 + 9s);

  // State outranks age: 14, waiting since 7 s, goes before 10, idle since 5 s. Within a state the
  // latest change counts, not the time of adding: 14 was added first of all, yet follows 11 and
  // 12.
  const std::vector<int> expected = {11, 12, 14, 10, 15};
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(roster.make_way(nullptr)) << i;
    // Both books are emptied after each single pick; picking all five first would lose the order
    // between the books.
    for (ConnectionBook* book : {&a, &b})
      for (int fd : leaving(*book)) order.push_back(fd);
  }
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(roster.make_way(nullptr));  // the busy one alone is left
  b.remove(c[3]);
}

TEST(ConnectionRoster, APickedConnectionStaysPickedAndClosingForgetsIt) {
  ConnectionRoster roster(1, false);
  ConnectionBook& book = roster.book(0);
  TrackedConnection first{.fd = 1}, second{.fd = 2};
  book.add(first, Clock::time_point{} + 1s);
  book.add(second, Clock::time_point{} + 2s);
  ASSERT_TRUE(roster.make_way(nullptr));
  EXPECT_TRUE(book.has_leaving());
  // What it does before its owner shuts it down leaves it picked.
  book.busy(first);
  book.rest(first, Clock::time_point{} + 3s);
  ASSERT_TRUE(roster.make_way(nullptr));  // the other one, never the same twice
  book.remove(second);                    // closed by itself before being shut down
  // `remove` also took the second connection off the list of picks, so only the first is handed
  // over.
  EXPECT_EQ(leaving(book), std::vector<int>{1});
  EXPECT_FALSE(book.has_leaving());
  EXPECT_FALSE(roster.make_way(nullptr));
  book.remove(first);
}

TEST(ConnectionRoster, AnAddressMakesWayFromItsOwnConnectionsAlone) {
  ConnectionRoster roster(2, true);
  const AddressKey flood = ipv4("127.0.0.2"), honest = ipv4("127.0.0.1");
  std::array<TrackedConnection, 4> c{};
  const AddressKey* owners[] = {&honest, &flood, &flood, &honest};
  for (std::size_t i = 0; i < c.size(); ++i) {
    c[i].fd = static_cast<int>(i);
    c[i].address = *owners[i];
    // Descriptors 0 and 2 land in book 0, 1 and 3 in book 1, so each address has a connection in
    // both books.
    roster.book(static_cast<unsigned>(i % 2)).add(c[i], Clock::time_point{} + i * 1s);
  }
  EXPECT_EQ(roster.add_address(flood), 1u);
  EXPECT_EQ(roster.add_address(flood), 2u);
  ASSERT_TRUE(roster.make_way(&flood));
  ASSERT_TRUE(roster.make_way(&flood));
  // Refused although two connections of the other address remain, one of them the oldest in the
  // roster.
  EXPECT_FALSE(roster.make_way(&flood));
  EXPECT_EQ(leaving(roster.book(1)), std::vector<int>{1});
  EXPECT_EQ(leaving(roster.book(0)), std::vector<int>{2});
  roster.remove_address(flood);
  roster.remove_address(flood);
  EXPECT_EQ(roster.add_address(flood), 1u);  // the count starts again
  ASSERT_TRUE(roster.make_way(&honest));
  EXPECT_EQ(leaving(roster.book(0)), std::vector<int>{0});
  for (std::size_t i = 0; i < c.size(); ++i) roster.book(static_cast<unsigned>(i % 2)).remove(c[i]);
}

}  // namespace
}  // namespace quorvia::web
