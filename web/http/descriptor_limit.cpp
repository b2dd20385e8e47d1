#include "web/http/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace quorvia::web {
namespace {

// Standard streams, the failure log, the metrics listener, the host's
// window and its toolkit's files, with room to spare.
constexpr unsigned kProgramDescriptors = 128;
// A thread's wait set and waker, its daemon's wait set, and a share of the
// listening sockets.
constexpr unsigned kThreadDescriptors = 5;

}  // namespace

std::uint64_t raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

unsigned leaving_room(unsigned threads) noexcept {
  return 64 + 16 * threads;
}

unsigned own_descriptors(unsigned threads) noexcept {
  return kProgramDescriptors + kThreadDescriptors * threads + leaving_room(threads);
}

unsigned connection_room(std::uint64_t limit, unsigned threads) noexcept {
  const std::uint64_t own = own_descriptors(threads);
  if (limit <= own) return 0;
  return static_cast<unsigned>(
      std::min<std::uint64_t>(limit - own, std::numeric_limits<unsigned>::max() / 2));
}

}  // namespace quorvia::web
