#pragma once

namespace quorvia::host {

// One way of hosting the program: the service, the desktop window or the
// console. The runner picks one at run time and runs it.
class Host {
 public:
  virtual ~Host() = default;
  // Runs until the host has finished; returns the exit status. Throws when
  // the host cannot be built or started, which ends start-up.
  virtual int run() = 0;
};

}  // namespace quorvia::host
