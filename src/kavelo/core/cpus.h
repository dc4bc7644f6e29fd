// How many processors the process may keep busy: the count that sizes the runtime's workers and the decoding
// helpers. The CPUs of the calling thread's affinity mask, capped by the CPU quota of the process's cgroup (a
// container's limit), rounded up, at least one.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kavelo::core {

unsigned available_processors();

// The quota of `root` (the host's file system is "/"): the cgroup of /proc/self/cgroup, found through the mounts
// of /proc/self/mountinfo, with cgroup v2's cpu.max or v1's cpu.cfs_quota_us and cpu.cfs_period_us (the smaller
// when both set one). In CPUs, possibly fractional; nullopt when nothing limits the process.
std::optional<double> cgroup_cpu_quota(const std::filesystem::path& root);

// A cgroup v2 cpu.max file: "max <period>" or "<quota> <period>".
std::optional<double> parse_cpu_max(std::string_view text);
// The two cgroup v1 files; a quota of -1 is no limit.
std::optional<double> parse_cfs_quota(std::string_view quota, std::string_view period);

// The affinity count capped by the quota, rounded up, at least one.
unsigned processors_within(unsigned affinity, std::optional<double> quota);

}  // namespace kavelo::core
