#include "threading.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace kestrum {
namespace {

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Names of the threads that run tasks of the pool, gathered while every worker is kept busy.
std::set<std::string> worker_names(Pool& p) {
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<size_t> arrived{0};
  const size_t n = p.num_threads();
  p.install([&] {
    parallel_for(0, n, [&](size_t) {
      {
        std::lock_guard lock(mutex);
        names.insert(current_thread_name());
      }
      // Hold the worker until all have arrived, so each index is a distinct thread.
      arrived.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    });
  });
  return names;
}

TEST(Pool, ZeroAndOneShareOneWorker) {
  Pool& zero = pool(0);
  Pool& one = pool(1);
  EXPECT_EQ(&zero, &one);
  EXPECT_EQ(one.num_threads(), 1u);
  EXPECT_EQ(worker_names(one), (std::set<std::string>{"kestrum-0"}));
}

TEST(Pool, SameCountSamePoolWithNamedWorkers) {
  Pool& a = pool(4);
  EXPECT_EQ(&a, &pool(4));
  EXPECT_NE(&a, &pool(3));
  EXPECT_EQ(worker_names(a),
            (std::set<std::string>{"kestrum-0", "kestrum-1", "kestrum-2", "kestrum-3"}));
}

TEST(Pool, MoreWorkersThanCores) {
  const size_t n = std::thread::hardware_concurrency() + 3;
  std::set<std::string> expected;
  for (size_t i = 0; i < n; ++i) expected.insert("kestrum-" + std::to_string(i));
  EXPECT_EQ(worker_names(pool(n)), expected);
}

TEST(Pool, TasksRunOnWorkersNotTheCaller) {
  const auto caller = std::this_thread::get_id();
  const auto runner = pool(2).install([] { return std::this_thread::get_id(); });
  EXPECT_NE(runner, caller);
  EXPECT_EQ(pool(2).install([] { return current_num_threads(); }), 2u);
}

TEST(Pool, NestedInstallOnTheSamePoolRunsInline) {
  Pool& p = pool(2);
  const int value = p.install([&] { return p.install([] { return 41; }) + 1; });
  EXPECT_EQ(value, 42);
}

TEST(Pool, ConcurrentFirstRequestsCreateOnePool) {
  std::vector<std::thread> threads;
  std::vector<Pool*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &pool(5); });
  }
  for (auto& t : threads) t.join();
  for (Pool* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(ParallelLoops, ChunksDependOnlyOnTheSize) {
  std::vector<std::pair<size_t, size_t>> bounds(3);
  pool(4).install([&] {
    parallel_for_chunks(10, 4, [&](size_t chunk, size_t begin, size_t end) {
      bounds[chunk] = {begin, end};
    });
  });
  EXPECT_EQ(bounds, (std::vector<std::pair<size_t, size_t>>{{0, 4}, {4, 8}, {8, 10}}));
}

TEST(ParallelLoops, MapCollectsInIndexOrder) {
  const auto squares =
      pool(3).install([] { return parallel_map(1000, [](size_t i) { return i * i; }); });
  ASSERT_EQ(squares.size(), 1000u);
  for (size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], i * i);
}

TEST(ParallelLoops, EveryIndexVisitedOnce) {
  std::vector<std::atomic<int>> visits(5000);
  parallel_for(0, visits.size(), [&](size_t i) { visits[i].fetch_add(1); });
  for (const auto& v : visits) ASSERT_EQ(v.load(), 1);
  parallel_for(3, 3, [&](size_t) { FAIL() << "an empty range runs nothing"; });
}

TEST(NumThreads, FollowsTheCallingThreadsAffinity) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  cpu_set_t single;
  CPU_ZERO(&single);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &single);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(single), &single), 0);
  const size_t restricted = num_threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(restricted, 1u);
  EXPECT_GE(num_threads(), 1u);
  EXPECT_LE(num_threads(), static_cast<size_t>(CPU_COUNT(&original)));
}

}  // namespace
}  // namespace kestrum
