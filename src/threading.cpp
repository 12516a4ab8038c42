// Worker pools on oneTBB task arenas. A pool's arena reserves no slot for the caller: tasks are
// enqueued to its own workers, which name themselves "kestrum-{slot}" on entry.
#include "threading.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <unordered_map>

#include "error.h"

namespace kestrum {
namespace {

thread_local const Pool::Arena* tls_current_arena = nullptr;

size_t affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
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
  if (std::sscanf(line->c_str(), "%lld %lld", &quota, &period) != 2 || quota <= 0 || period <= 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(std::max<long long>(quota / period, 1));
}

std::optional<size_t> cgroup_v1_limit(const std::string& dir) {
  const auto quota_line = read_first_line(dir + "/cpu.cfs_quota_us");
  const auto period_line = read_first_line(dir + "/cpu.cfs_period_us");
  if (!quota_line || !period_line) return std::nullopt;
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
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    const bool v1_cpu = controllers.find("cpu") != std::string::npos &&
                        controllers.find("cpuset") == std::string::npos;
    if (!v2 && !v1_cpu) continue;
    const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + controllers;
    while (true) {
      const std::string dir = root + (path == "/" ? "" : path);
      tighten(v2 ? cgroup_v2_limit(dir) : cgroup_v1_limit(dir));
      if (path.empty() || path == "/") break;
      const size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return limit;
}

class WorkerNamer : public tbb::task_scheduler_observer {
 public:
  WorkerNamer(tbb::task_arena& arena, const Pool::Arena* owner, int workers)
      : tbb::task_scheduler_observer(arena), owner_(owner), workers_(workers) {
    observe(true);
  }
  void on_scheduler_entry(bool is_worker) override {
    tls_current_arena = owner_;
    if (!is_worker) return;
    // A single-slot arena keeps slot 0 for a caller and seats its one worker in slot 1.
    const int slot = tbb::this_task_arena::current_thread_index();
    const int index = slot >= workers_ ? slot - 1 : slot;
    const std::string name = fmt::format("kestrum-{}", index);
    pthread_setname_np(pthread_self(), name.c_str());
  }
  void on_scheduler_exit(bool) override { tls_current_arena = nullptr; }

 private:
  const Pool::Arena* owner_;
  int workers_;
};

// Keeps TBB willing to run `threads` threads at once, even beyond the machine's core count.
void allow_parallelism(size_t threads) {
  static std::unique_ptr<tbb::global_control> control;
  // The most restrictive control in force wins, so the new one replaces the old.
  auto wider =
      std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
  control = std::move(wider);
}

}  // namespace

struct Pool::Arena {
  explicit Arena(size_t n)
      : arena(static_cast<int>(n), 0), namer(arena, this, static_cast<int>(n)) {}
  tbb::task_arena arena;
  WorkerNamer namer;
};

size_t num_threads() {
  size_t count = affinity_count();
  if (const auto limit = cgroup_limit(); limit && (count == 0 || *limit < count)) count = *limit;
  return count == 0 ? 1 : count;
}

void Pool::run(void (*fn)(void*), void* context) {
  // Already on one of this pool's threads: run inline rather than wait on ourselves.
  if (tls_current_arena == arena_) {
    fn(context);
    return;
  }
  std::binary_semaphore done(0);
  arena_->arena.enqueue([&] {
    fn(context);
    done.release();
  });
  done.acquire();
}

Pool& pool(size_t n) {
  n = std::max<size_t>(n, 1);
  static std::mutex mutex;
  static auto* registry = new std::unordered_map<size_t, Pool*>();
  // A std::mutex cannot be poisoned: a holder that dies takes the process with it.
  std::lock_guard lock(mutex);
  auto found = registry->find(n);
  if (found != registry->end()) return *found->second;
  // TBB's workers are shared by all arenas: allowing the sum of every pool's size (plus the
  // default pool's) leaves room for each pool to run its full count at once.
  static size_t pooled_workers = 0;
  pooled_workers += n;
  allow_parallelism(pooled_workers + static_cast<size_t>(tbb::info::default_concurrency()));
  auto* arena = new Pool::Arena(n);
  arena->arena.initialize();
  if (!arena->arena.is_active())
    fatal("thread pool creation cannot fail with a valid thread count");
  auto* created = new Pool(n, arena);
  registry->emplace(n, created);
  return *created;
}

size_t current_num_threads() {
  return static_cast<size_t>(tbb::this_task_arena::max_concurrency());
}

namespace detail {

void parallel_range(size_t begin, size_t end, size_t grain, RangeFn fn, void* context) {
  if (begin >= end) return;
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain),
                    [&](const tbb::blocked_range<size_t>& r) { fn(context, r.begin(), r.end()); });
}

}  // namespace detail
}  // namespace kestrum
