#pragma once

#include <cstdint>

namespace quorvia::web {

// Raises the soft limit on this process's open descriptors to the hard one,
// as far as the system lets it; returns the soft limit then in force.
std::uint64_t raise_descriptor_limit() noexcept;

// Connections a listener of `threads` threads may hold over its cap for a
// moment: each is admitted when an idle one has been picked to make way for
// it, before that one has closed.
unsigned leaving_room(unsigned threads) noexcept;

// Descriptors the program keeps for itself beside its connections, with a
// listener of `threads` threads: its own files and sockets, each thread's
// listening socket share, wait sets and wakers, and the leaving room.
unsigned own_descriptors(unsigned threads) noexcept;

// The most connections `limit` descriptors leave room for (0 when none):
// connection_room(20000, 15) is 19493.
unsigned connection_room(std::uint64_t limit, unsigned threads) noexcept;

}  // namespace quorvia::web
