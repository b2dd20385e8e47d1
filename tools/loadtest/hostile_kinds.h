#pragma once

// The kinds of hostile input that quorvia-hostile tries, each with the
// answers it may get. A kind's run makes one try (or a few that belong
// together) and counts every answer in the thread's tallies.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

namespace quorvia::loadtest {

struct Ctx;
using KindFn = void (*)(Ctx&, std::size_t);

struct Kind {
  std::string_view name;
  std::string_view what;
  bool slow = false;                     // run by the slow clients, not at the quick rate
  int weight = 0;                        // 0: not drawn, only counted (used by other kinds)
  std::chrono::milliseconds min_gap{0};  // between two starts, over all threads
  KindFn run = nullptr;
};

extern const std::vector<Kind> kKinds;

// The index of the kind named `name`; std::logic_error for none.
std::size_t kind_index(std::string_view name);

}  // namespace quorvia::loadtest
