#include "web/http/cpu_quota.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvia::web {
namespace {

namespace fs = std::filesystem;

// A fake /proc/self and cgroup tree in a folder of the test's own.
class CpuQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cpu-quota-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/proc");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << text;
  }
  std::optional<unsigned> limit() { return cgroup_cpu_limit(root_ + "/proc", root_); }

  std::string root_;
};

// A cgroup v1 system with the cpu controller beside cpuacct, as Debian
// mounts it, and the unified hierarchy holding only systemd's tracking.
constexpr const char* kV1Mountinfo =
    "25 30 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "26 25 0:23 / /sys/fs/cgroup/unified rw shared:10 - cgroup2 cgroup2 rw\n"
    "27 25 0:24 / /sys/fs/cgroup/cpu,cpuacct rw shared:11 - cgroup cgroup rw,cpu,cpuacct\n"
    "28 25 0:25 / /sys/fs/cgroup/cpuset rw shared:12 - cgroup cgroup rw,cpuset\n";

TEST_F(CpuQuotaTest, Version1QuotaOverPeriodRoundedUp) {
  write("/proc/mountinfo", kV1Mountinfo);
  write("/proc/cgroup", "3:cpuset:/\n2:cpu,cpuacct:/pod/c1\n0::/pod/c1\n");
  const std::string folder = "/sys/fs/cgroup/cpu,cpuacct/pod/c1";
  const struct {
    const char* quota;
    const char* period;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"100000", "100000", 1},  // podman run --cpus 1
      {"50000", "100000", 1},   // half a CPU still needs a thread
      {"150000", "100000", 2},        {"400000", "100000", 4},
      {"-1", "100000", std::nullopt},  // no quota
      {"100000", "0", std::nullopt},  {"lots", "100000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quota) + "/" + c.period);
    write(folder + "/cpu.cfs_quota_us", std::string(c.quota) + "\n");
    write(folder + "/cpu.cfs_period_us", std::string(c.period) + "\n");
    EXPECT_EQ(limit(), c.cpus);
  }
}

TEST_F(CpuQuotaTest, Version2CpuMax) {
  write("/proc/mountinfo", "30 1 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw\n");
  write("/proc/cgroup", "0::/kubepods/pod1/c1\n");
  const std::string folder = "/sys/fs/cgroup/kubepods/pod1/c1";
  const struct {
    const char* max;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"100000 100000", 1},         {"250000 100000", 3},     {"1000 100000", 1},
      {"max 100000", std::nullopt}, {"100000", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    write(folder + "/cpu.max", std::string(c.max) + "\n");
    EXPECT_EQ(limit(), c.cpus);
  }
}

TEST_F(CpuQuotaTest, AnAncestorsQuotaBoundsTheProcesssOwn) {
  write("/proc/mountinfo", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  write("/proc/cgroup", "0::/kubepods/pod1/c1\n");
  write("/sys/fs/cgroup/kubepods/pod1/cpu.max", "200000 100000\n");
  write("/sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "max 100000\n");
  EXPECT_EQ(limit(), 2U);
  write("/sys/fs/cgroup/kubepods/cpu.max", "300000 100000\n");
  write("/sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "600000 100000\n");
  EXPECT_EQ(limit(), 2U);
}

// Inside a container the mount shows only the container's own folder, as
// its root; /proc/self/cgroup names either the full path (the host's
// cgroup namespace) or "/" (a namespace of its own).
TEST_F(CpuQuotaTest, AMountOfPartOfTheHierarchyIsReadFromItsRoot) {
  for (const char* own : {"/machine.slice/libpod-ab12.scope", "/"}) {
    SCOPED_TRACE(own);
    write("/proc/mountinfo",
          "40 35 0:24 /machine.slice/libpod-ab12.scope /sys/fs/cgroup/cpu,cpuacct ro,nosuid "
          "master:11 - cgroup cgroup rw,cpuacct,cpu\n");
    write("/proc/cgroup", std::string("2:cpuacct,cpu:") + own + "\n");
    write("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n");
    write("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(limit(), 1U);
  }
}

TEST_F(CpuQuotaTest, EscapedMountPointsAreDecoded) {
  write("/proc/mountinfo", "30 1 0:26 / /cg\\040roups rw - cgroup2 cgroup2 rw\n");
  write("/proc/cgroup", "0::/a\n");
  write("/cg roups/a/cpu.max", "300000 100000\n");
  EXPECT_EQ(limit(), 3U);
}

TEST_F(CpuQuotaTest, NothingReadableIsNoQuota) {
  EXPECT_EQ(limit(), std::nullopt);  // no files at all
  write("/proc/mountinfo", "garbage\n\n - \n30 1 0:26 / /x rw - ext4 /dev/sda rw\n");
  write("/proc/cgroup", "nonsense\n0::/\n");
  EXPECT_EQ(limit(), std::nullopt);
  // A v1 cpu line with no mount, and a v2 mount whose folder has no cpu.max.
  write("/proc/mountinfo", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  write("/proc/cgroup", "2:cpu,cpuacct:/a\n0::/a\n");
  EXPECT_EQ(limit(), std::nullopt);
}

TEST(CpuQuota, TheDefaultIsNeverAboveTheUsableCpusNorBelowOne) {
  EXPECT_LE(threads_within_cpu_quota(3), 3U);
  EXPECT_EQ(threads_within_cpu_quota(1), 1U);
  EXPECT_EQ(threads_within_cpu_quota(0), 1U);
}

}  // namespace
}  // namespace quorvia::web
