// CPU limits as Linux reports them: the scheduler's affinity mask and the cpu quotas of the
// process's cgroup path, in either cgroup version, of which the tightest counts.
#include "kestrum/cpu_limits.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace kestrum {
namespace {

size_t affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed query gives 0, which num_threads reads as "unknown" rather than as a limit of zero.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<size_t>(CPU_COUNT(&set));
}

std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// CPUs granted by a cgroup v2 "cpu.max" line ("max 100000" or "quota period").
std::optional<size_t> cgroup_v2_limit(const std::string& dir) {
  const auto line = read_first_line(dir + "/cpu.max");
  if (!line) return std::nullopt;
  long long quota = 0;
  long long period = 0;
  // An unlimited line "max 100000" fails the "%lld" match and so gives no limit. Quota 250000 over
  // period 100000 gives 2, because the division rounds down. Half a CPU (50000/100000) gives 0,
  // which is raised to 1.
  if (std::sscanf(line->c_str(), "%lld %lld", &quota, &period) != 2 || quota <= 0 || period <= 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(std::max<long long>(quota / period, 1));
}

std::optional<size_t> cgroup_v1_limit(const std::string& dir) {
  const auto quota_line = read_first_line(dir + "/cpu.cfs_quota_us");
  const auto period_line = read_first_line(dir + "/cpu.cfs_period_us");
  if (!quota_line || !period_line) return std::nullopt;
  // An unlimited v1 quota reads -1, and atoll gives 0 on text it cannot parse; the check below
  // turns both into no limit.
  const long long quota = std::atoll(quota_line->c_str());
  const long long period = std::atoll(period_line->c_str());
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<size_t>(std::max<long long>(quota / period, 1));
}

// The tightest quota on the process's cgroup path or any of its ancestors.
std::optional<size_t> cgroup_limit() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::optional<size_t> limit;
  const auto tighten = [&](std::optional<size_t> candidate) {
    if (candidate && (!limit || *candidate < *limit)) limit = candidate;
  };
  while (std::getline(in, line)) {
    // Each line is "id:controllers:path". A v2 line has an empty controller field, as in
    // "0::/a/b".
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    // A list such as "cpu,cpuacct" passes this test. Any list that contains "cpuset" is skipped.
    const bool v1_cpu = controllers.find("cpu") != std::string::npos &&
                        controllers.find("cpuset") == std::string::npos;
    if (!v2 && !v1_cpu) continue;
    // A v1 hierarchy is mounted under its controller list, for example /sys/fs/cgroup/cpu,cpuacct.
    const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + controllers;
    while (true) {
      const std::string dir = root + (path == "/" ? "" : path);
      tighten(v2 ? cgroup_v2_limit(dir) : cgroup_v1_limit(dir));
      if (path.empty() || path == "/") break;
      const size_t slash = path.rfind('/');
      // The loop climbs to each ancestor in turn: "/a/b" is checked, then "/a", then "/" (the
      // mount itself), and then it stops.
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return limit;
}

}  // namespace

size_t num_threads() {
  size_t count = affinity_count();
  // Affinity 8 with a quota of 2 gives 2. When the affinity count is unknown (0), the quota alone
  // decides.
  if (const auto limit = cgroup_limit(); limit && (count == 0 || *limit < count)) count = *limit;
  // With neither the affinity count nor a quota known, one thread is assumed.
  return count == 0 ? 1 : count;
}

size_t thread_limit() {
  const auto line = read_first_line("/proc/sys/kernel/threads-max");
  // A missing, unreadable or non-positive threads-max means no known limit.
  const long long limit = line ? std::atoll(line->c_str()) : 0;
  return limit > 0 ? static_cast<size_t>(limit) : std::numeric_limits<size_t>::max();
}

}  // namespace kestrum
