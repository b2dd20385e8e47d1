#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvia::host {

struct SpawnOptions {
  bool quiet = false;        // standard input and output on /dev/null
  bool own_session = false;  // detached from the host's terminal and its signals
};

// Starts args[0], found on PATH, with args as its arguments. The child gets
// an empty signal mask and SIGPIPE's default action whatever the host has
// blocked or ignored, so the program it runs behaves as if started from a
// shell. Returns 0 and sets pid, or the error number when it could not start.
int spawn_program(const std::vector<std::string>& args, const SpawnOptions& options, pid_t& pid);

// Waits for a child spawned above; its wait status.
int wait_for_child(pid_t pid);

}  // namespace quorvia::host
