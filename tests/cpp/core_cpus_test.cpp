/*
 * Tests how the CPU limit is found. It checks the parsing of cgroup v2 cpu.max text and of v1
 * quota and period files, and the capping of an affinity count by a quota. It also checks the
 * search for the cpu controller's files: a fixture writes a fake /proc/self/cgroup,
 * /proc/self/mountinfo and cgroup files under a temporary root, and cgroup_cpu_quota is pointed at
 * that root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "auth_tokens_util.h"
#include "kavelo/core/cpus.h"

namespace kavelo::core {
namespace {

namespace fs = std::filesystem;

struct QuotaFileCase {
  const char* name;
  const char* text;
  std::optional<double> cpus;
};

TEST(Cpus, CpuMaxFile) {
  // Each text is "quota period", and the count is quota over period: 200000/100000 gives 2.0.
  // "max", an empty file, a missing or zero period, and a non-numeric quota all give no limit.
  const QuotaFileCase cases[] = {
      {"two CPUs", "200000 100000\n", 2.0},          {"half a CPU", "50000 100000", 0.5},
      {"no limit", "max 100000\n", std::nullopt},    {"empty", "", std::nullopt},
      {"no period", "200000", std::nullopt},         {"zero period", "200000 0", std::nullopt},
      {"not a number", "lots 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cpu_max(c.text), c.cpus) << c.name;
}

TEST(Cpus, CfsQuotaFiles) {
  // The v1 quota and period come from separate files: 250000/100000 gives 2.5. A quota of -1 means
  // unlimited; bad text or a zero period also give nullopt.
  EXPECT_EQ(parse_cfs_quota("250000\n", "100000\n"), 2.5);
  EXPECT_EQ(parse_cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cfs_quota("x", "100000"), std::nullopt);
  EXPECT_EQ(parse_cfs_quota("100000", "0"), std::nullopt);
}

TEST(Cpus, AffinityCappedByTheQuotaRoundedUp) {
  struct Case {
    unsigned affinity;
    std::optional<double> quota;
    unsigned processors;
  } cases[] = {
      {8, std::nullopt, 8}, {8, 2.0, 2}, {8, 1.5, 2}, {8, 2.01, 3}, {8, 0.01, 1}, {2, 64.0, 2}, {1, std::nullopt, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(processors_within(c.affinity, c.quota), c.processors)
        << c.affinity << " CPUs, quota " << c.quota.value_or(-1);
}

// A file system with the process's /proc/self/cgroup and /proc/self/mountinfo and the cgroup files they lead to.
struct TreeCase {
  // A null cgroup or mountinfo leaves that file unwritten, and files maps paths relative to the
  // root to their contents.
  const char* name;
  const char* cgroup;
  const char* mountinfo;
  std::map<std::string, std::string> files;
  std::optional<double> cpus;
};

// In each mountinfo line, the fourth field is the mount's root within its hierarchy and the fifth
// is the mount point. The type after " - " tells cgroup2 from cgroup v1, whose options name the
// controllers.
constexpr const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kV1CpuMount = "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
// The layout of a host that keeps the cpu controller on cgroup v1 beside a unified hierarchy.
constexpr const char* kHybridMounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 cgroup2 rw\n";

// Each case gets a fresh temporary root. TearDown removes it through an error_code, so a failed
// removal does not throw.
class CgroupTree : public ::testing::TestWithParam<TreeCase> {
 protected:
  void SetUp() override { root_ = kavelo::testing::make_temp_dir("kavelo-cgroup"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_P(CgroupTree, Quota) {
  const auto& c = GetParam();
  if (c.cgroup) write("proc/self/cgroup", c.cgroup);
  if (c.mountinfo) write("proc/self/mountinfo", c.mountinfo);
  for (const auto& [path, text] : c.files) write(path, text);
  EXPECT_EQ(cgroup_cpu_quota(root_), c.cpus);
}

// Each instance is named after its case, e.g. Cpus/CgroupTree.Quota/hybrid. In hybrid, only the
// cpu controller's /batch files count (400000/100000 gives 4.0). v1_cgroup_outside_the_mount
// expects nothing because /elsewhere is not under the mount root /docker/c1. In
// escaped_mount_point, the \040 escape in mountinfo stands for a space, so the files sit under "cg
// root".
INSTANTIATE_TEST_SUITE_P(
    Cpus, CgroupTree,
    ::testing::Values(
        TreeCase{"v2",
                 "0::/user.slice/app.service\n",
                 kV2Mount,
                 {{"sys/fs/cgroup/user.slice/app.service/cpu.max", "200000 100000\n"}},
                 2.0},
        TreeCase{"v2_unlimited",
                 "0::/user.slice/app.service\n",
                 kV2Mount,
                 {{"sys/fs/cgroup/user.slice/app.service/cpu.max", "max 100000\n"}},
                 std::nullopt},
        // A container with its own cgroup namespace sees its cgroup as the root.
        TreeCase{"v2_container", "0::/\n", kV2Mount, {{"sys/fs/cgroup/cpu.max", "150000 100000\n"}}, 1.5},
        TreeCase{"v2_no_cpu_controller", "0::/a\n", kV2Mount, {{"sys/fs/cgroup/a/cgroup.procs", ""}}, std::nullopt},
        TreeCase{"v1",
                 "5:memory:/docker/c1\n4:cpu,cpuacct:/docker/c1\n0::/\n",
                 kV1CpuMount,
                 {{"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_quota_us", "50000\n"},
                  {"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_period_us", "100000\n"}},
                 0.5},
        TreeCase{"v1_unlimited",
                 "4:cpu,cpuacct:/\n",
                 kV1CpuMount,
                 {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
                  {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
                 std::nullopt},
        // Without a cgroup namespace a container's mount shows its own cgroup as the mount's root.
        TreeCase{"v1_mount_of_the_cgroup_itself",
                 "4:cpu,cpuacct:/docker/c1\n",
                 "33 32 0:30 /docker/c1 /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
                 {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "300000\n"},
                  {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
                 3.0},
        TreeCase{"v1_cgroup_outside_the_mount",
                 "4:cpu,cpuacct:/elsewhere\n",
                 "33 32 0:30 /docker/c1 /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
                 {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "300000\n"},
                  {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
                 std::nullopt},
        TreeCase{"hybrid",
                 "2:cpuacct:/\n1:cpu:/batch\n0::/\n",
                 kHybridMounts,
                 {{"sys/fs/cgroup/cpu/batch/cpu.cfs_quota_us", "400000\n"},
                  {"sys/fs/cgroup/cpu/batch/cpu.cfs_period_us", "100000\n"},
                  {"sys/fs/cgroup/cpuacct/cpu.cfs_quota_us", "100000\n"},  // not the cpu controller's
                  {"sys/fs/cgroup/cpuacct/cpu.cfs_period_us", "100000\n"}},
                 4.0},
        TreeCase{"escaped_mount_point",
                 "0::/\n",
                 "30 23 0:26 / /cg\\040root rw - cgroup2 none rw\n",
                 {{"cg root/cpu.max", "100000 100000"}},
                 1.0},
        TreeCase{"no_proc_files", nullptr, nullptr, {{"sys/fs/cgroup/cpu.max", "100000 100000"}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavelo::core
