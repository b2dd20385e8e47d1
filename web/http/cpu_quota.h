#pragma once

#include <optional>
#include <string>

namespace quorvia::web {

// The CPUs' worth of time that the process's cgroup and its ancestors may
// use, rounded up and at least 1: cgroup v2's cpu.max, or v1's
// cpu.cfs_quota_us over cpu.cfs_period_us, the controller found through
// PROC/cgroup and PROC/mountinfo, each mount point read below ROOT ("" for
// the real tree). Nothing where no quota is set or none can be read.
std::optional<unsigned> cgroup_cpu_limit(const std::string& proc, const std::string& root);

// The listener's default: the smaller of the CPUs the process may run on and
// its own cgroup's quota, as the Go and Java run-times count.
unsigned threads_within_cpu_quota(unsigned usable_cpus);

}  // namespace quorvia::web
