/*
 * Counts the processors the process may use: the calling thread's affinity mask, then the tightest
 * CPU quota found by matching /proc/self/cgroup entries against the cgroup mounts listed in
 * /proc/self/mountinfo and reading cgroup v2 cpu.max or v1 cpu.cfs_quota_us and cpu.cfs_period_us.
 * The file-system root is a parameter, so the lookup can run against a prepared directory tree.
 * Missing files and unparsable text give no quota rather than an error, and the affinity count
 * then stands alone.
 */
#include "kavelo/core/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kavelo/core/read_file.h"

namespace kavelo::core {
namespace fs = std::filesystem;
namespace {

// Pid 0 asks for the calling thread's mask; mask sizes tried are CPU_SETSIZE, then doubled up to
// 65536 CPUs.
unsigned affinity_count() {
  // A mask too small for the kernel's fails with EINVAL: try larger ones.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const int rc = sched_getaffinity(0, size, set);
    const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    // A successful call that reports an empty mask does not return zero; it breaks out to the
    // fallback below.
    if (rc == 0 && n > 0) return static_cast<unsigned>(n);
    // Only EINVAL retries with a larger set; success with zero CPUs or any other error stops the
    // loop.
    if (rc == 0 || errno != EINVAL) break;
  }
  // hardware_concurrency may return 0, so the fallback is at least one.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Always yields at least one part: "" gives {""} and "a,,b" gives three parts with an empty middle
// one; the v2 line's empty controller list is recognised by this.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The whole text must parse, so "12x" and "" fail; a leading minus is accepted, so "-1" parses and
// is rejected later by quota_in_cpus.
std::optional<int64_t> to_int(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A non-positive quota (v1 writes -1 for unlimited) or period means no limit; quota 150000 over
// period 100000 gives 1.5 CPUs.
std::optional<double> quota_in_cpus(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<double>(quota) / static_cast<double>(period);
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as octal escapes.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs three octal digits after the backslash, e.g. "\040" becomes a blank; any
    // other backslash is copied as is.
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Mount {
  std::string root;   // the directory of the hierarchy that is mounted
  std::string point;  // where
};

// The cgroup2 mount and the cgroup v1 mount that carries the cpu controller.
struct CgroupMounts {
  std::optional<Mount> v2;
  std::optional<Mount> v1_cpu;
};

CgroupMounts find_mounts(std::string_view mountinfo) {
  CgroupMounts found;
  for (std::string_view line : split(mountinfo, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    auto fields = split(trim(line), ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // Lines without five leading fields, without the "-" separator, or with fewer than three
    // fields after it are skipped.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    Mount mount{unescape(fields[3]), unescape(fields[4])};
    std::string_view type = dash[1];
    // Only the first cgroup2 mount and the first v1 mount carrying cpu are kept; later ones are
    // ignored.
    if (type == "cgroup2" && !found.v2) {
      found.v2 = std::move(mount);
    } else if (type == "cgroup" && !found.v1_cpu) {
      auto options = split(dash[3], ',');
      // Compares whole options, so "rw,cpu,cpuacct" qualifies but a mount with only "cpuacct" does
      // not.
      if (std::find(options.begin(), options.end(), "cpu") != options.end()) found.v1_cpu = std::move(mount);
    }
  }
  return found;
}

// The directory of `cgroup` (a path from /proc/self/cgroup) under `mount`; nullopt when the mount does not show it.
std::optional<fs::path> cgroup_dir(const fs::path& root, const Mount& mount, std::string_view cgroup) {
  // With mount root "/kubepods/pod1", cgroup "/kubepods/pod1/c" leaves "/c", while
  // "/kubepods/pod10" is rejected because the character after the prefix is not '/'.
  std::string_view mounted = mount.root;
  if (mounted != "/") {
    if (!cgroup.starts_with(mounted) || (cgroup.size() > mounted.size() && cgroup[mounted.size()] != '/'))
      return std::nullopt;
    cgroup.remove_prefix(mounted.size());
  }
  // relative_path drops the leading '/', so both pieces are appended under root instead of
  // replacing it.
  return root / fs::path(mount.point).relative_path() / fs::path(cgroup).relative_path();
}

}  // namespace

std::optional<double> parse_cpu_max(std::string_view text) {
  auto fields = split(trim(text), ' ');
  // "max 100000" is no limit; anything but exactly two fields is unreadable.
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = to_int(fields[0]);
  auto period = to_int(fields[1]);
  if (!quota || !period) return std::nullopt;
  return quota_in_cpus(*quota, *period);
}

std::optional<double> parse_cfs_quota(std::string_view quota, std::string_view period) {
  auto q = to_int(trim(quota));
  auto p = to_int(trim(period));
  if (!q || !p) return std::nullopt;
  return quota_in_cpus(*q, *p);
}

std::optional<double> cgroup_cpu_quota(const fs::path& root) {
  auto self = read_file(root / "proc/self/cgroup");
  auto mountinfo = read_file(root / "proc/self/mountinfo");
  if (!self || !mountinfo) return std::nullopt;
  auto mounts = find_mounts(*mountinfo);
  std::optional<double> limit;
  // Keeps the smallest quota over all hierarchies: v2 giving 1.5 and v1 giving 2.0 leave 1.5.
  auto cap = [&](std::optional<double> quota) {
    if (quota) limit = limit ? std::min(*limit, *quota) : *quota;
  };
  for (std::string_view line : split(*self, '\n')) {
    // HIERARCHY:CONTROLLERS:PATH; cgroup v2 is hierarchy 0 with no controllers.
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    // Lines without two colons, such as the empty one after the final newline, are skipped.
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    auto controllers = split(line.substr(first + 1, second - first - 1), ',');
    std::string_view path = line.substr(second + 1);
    // The v2 line is "0::PATH", whose empty controller field splits into {""}.
    if (id == "0" && controllers == std::vector<std::string_view>{""} && mounts.v2) {
      if (auto dir = cgroup_dir(root, *mounts.v2, path))
        if (auto max = read_file(*dir / "cpu.max")) cap(parse_cpu_max(*max));
    } else if (std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end() && mounts.v1_cpu) {
      if (auto dir = cgroup_dir(root, *mounts.v1_cpu, path)) {
        auto quota = read_file(*dir / "cpu.cfs_quota_us");
        auto period = read_file(*dir / "cpu.cfs_period_us");
        if (quota && period) cap(parse_cfs_quota(*quota, *period));
      }
    }
  }
  return limit;
}

unsigned processors_within(unsigned affinity, std::optional<double> quota) {
  double count = affinity;
  // The quota is rounded up before capping: affinity 8 with 1.5 CPUs gives 2, with 0.2 gives 1,
  // with 12 gives 8.
  if (quota) count = std::min(count, std::ceil(*quota));
  // Keeps the result at least one even when affinity is 0.
  return std::max(1u, static_cast<unsigned>(count));
}

unsigned available_processors() { return processors_within(affinity_count(), cgroup_cpu_quota("/")); }

}  // namespace kavelo::core
