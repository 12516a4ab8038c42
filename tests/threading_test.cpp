// Worker pools: one pool per count with named workers asleep when idle, installs and loops that
// nest across pools without deadlock, exceptions reaching the caller, and loop pieces that
// depend only on the data.
#include "kestrum/threading.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/rendezvous.h"

namespace kestrum {
namespace {

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Threads of this process whose name starts with "kestrum-", with how often each name occurs,
// and whether every one of them is asleep.
struct NamedWorkers {
  std::map<std::string, int> names;
  bool all_asleep = true;
  int count() const {
    int total = 0;
    for (const auto& [name, times] : names) total += times;
    return total;
  }
};

NamedWorkers named_workers() {
  NamedWorkers found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!name.starts_with("kestrum-")) continue;
    ++found.names[name];
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // The state letter follows the parenthesised name: "tid (name) S ...".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'S') {
      found.all_asleep = false;
    }
  }
  return found;
}

// Ends a fresh child process with status 0 when `expected` workers exist, all asleep; else
// prints what was found and ends it with status 1.
[[noreturn]] void exit_checking_workers(const std::map<std::string, int>& expected) {
  // Workers go to sleep after a short spin once their last task is done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  NamedWorkers found = named_workers();
  while ((found.names != expected || !found.all_asleep) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = named_workers();
  }
  if (found.names == expected && found.all_asleep) std::exit(0);
  std::fprintf(stderr, "%d workers%s:", found.count(), found.all_asleep ? "" : ", not all asleep");
  for (const auto& [name, times] : found.names)
    std::fprintf(stderr, " %s x%d", name.c_str(), times);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

std::map<std::string, int> names_of_pools(std::initializer_list<int> sizes) {
  std::map<std::string, int> names;
  for (int size : sizes) {
    for (int i = 0; i < size; ++i) ++names["kestrum-" + std::to_string(i)];
  }
  return names;
}

// Runs `work` on a thread of its own and stops the whole process when it has not finished in
// time: a pool that deadlocks fails loudly instead of hanging the suite.
void finish_within(std::chrono::seconds limit, const std::function<void()>& work) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread runner([&] {
    work();
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_one();
  });
  {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, limit, [&] { return done; })) {
      std::fprintf(stderr, "deadlock: the work did not finish in %llds\n",
                   static_cast<long long>(limit.count()));
      std::abort();
    }
  }
  runner.join();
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

// Each check runs in a fresh process, where no other test has made a pool yet.
TEST(PoolWorkers, EachPoolOwnsItsNamedWorkersWhichSleepWhenIdle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (size_t n : {1, 4, 8}) {
          pool(n).install([] { parallel_for(0, 64, [](size_t) {}); });
        }
        exit_checking_workers(names_of_pools({1, 4, 8}));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        pool(0).install([] {});
        pool(1).install([] {});
        exit_checking_workers(names_of_pools({1}));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        std::vector<std::thread> callers;
        for (int i = 0; i < 8; ++i) callers.emplace_back([] { pool(5).install([] {}); });
        for (auto& caller : callers) caller.join();
        exit_checking_workers(names_of_pools({5}));
      },
      ::testing::ExitedWithCode(0), "");
}

// A loop or task that throws hands the exception to the thread that waits for it, wherever the
// throwing piece ran, and the pool keeps serving later work.
TEST(Pool, AnExceptionReachesTheWaitingCaller) {
  struct Case {
    const char* name;
    std::function<void()> work;
  };
  const auto throw_at = [](size_t i, size_t at) {
    if (i == at) throw std::runtime_error("piece " + std::to_string(at));
  };
  const Case cases[] = {
      {"a loop piece on a worker",
       [&] {
         pool(4).install([&] { parallel_for(0, 4096, [&](size_t i) { throw_at(i, 4000); }); });
       }},
      {"the first piece, which the caller runs",
       [&] { pool(4).install([&] { parallel_for(0, 4096, [&](size_t i) { throw_at(i, 0); }); }); }},
      {"an installed task", [&] { pool(3).install([&] { throw_at(7, 7); }); }},
      {"a task installed from another pool's task",
       [&] { pool(2).install([&] { pool(5).install([&] { throw_at(7, 7); }); }); }},
      {"a loop inside a loop body",
       [&] {
         pool(4).install([&] {
           parallel_for(0, 64, [&](size_t i) {
             parallel_for(0, 64, [&](size_t j) { throw_at(i * 64 + j, 2500); });
           });
         });
       }},
      {"a loop outside every pool",
       [&] { parallel_for(0, 4096, [&](size_t i) { throw_at(i, 9); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    finish_within(std::chrono::seconds(60), [&] { EXPECT_THROW(c.work(), std::runtime_error); });
  }
  std::vector<std::atomic<int>> visits(5000);
  pool(4).install(
      [&] { parallel_for(0, visits.size(), [&](size_t i) { visits[i].fetch_add(1); }); });
  for (const auto& v : visits) ASSERT_EQ(v.load(), 1);
  EXPECT_THROW(pool(2).install([]() -> int { throw std::bad_alloc(); }), std::bad_alloc);
}

// More threads than the system lets exist: the stop, before the pool's bookkeeping is allocated
// (which for this count alone would need hundreds of gigabytes).
TEST(PoolDeathTest, ImpossibleThreadCountStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(pool(4294967295u), "thread pool creation cannot fail with a valid thread count");
}

TEST(Pool, CurrentThreadCountIsThePoolRunningTheTask) {
  EXPECT_EQ(pool(3).install([] { return current_num_threads(); }), 3u);
  std::vector<std::atomic<size_t>> seen(40);
  pool(3).install(
      [&] { parallel_for(0, seen.size(), [&](size_t i) { seen[i] = current_num_threads(); }); });
  for (const auto& s : seen) EXPECT_EQ(s.load(), 3u);
  EXPECT_EQ(pool(3).install([] { return pool(6).install([] { return current_num_threads(); }); }),
            6u);
  // Outside any pool: the default pool, sized by the machine when first used.
  EXPECT_EQ(current_num_threads(), num_threads());
}

TEST(Pool, LoopsOutsideAnyPoolRunOnTheDefaultPool) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> names(64);
  std::atomic<bool> on_caller{false};
  parallel_for_chunks(names.size(), 1, [&](size_t chunk, size_t, size_t) {
    names[chunk] = current_thread_name();
    if (std::this_thread::get_id() == caller) on_caller = true;
  });
  EXPECT_FALSE(on_caller.load());
  for (const auto& name : names) EXPECT_TRUE(name.starts_with("kestrum-")) << name;
}

TEST(Pool, OnCurrentPoolRunsWhereLoopsWouldRun) {
  // Outside every pool: one task of the default pool, on a worker rather than the caller.
  const auto caller = std::this_thread::get_id();
  const auto [runner, threads] =
      on_current_pool([] { return std::pair(std::this_thread::get_id(), current_num_threads()); });
  EXPECT_NE(runner, caller);
  EXPECT_EQ(threads, default_pool().num_threads());
  // On a worker: inline, so the loops inside stay on that worker's pool.
  pool(3).install([] {
    const auto worker = std::this_thread::get_id();
    const auto [inner, inner_threads] = on_current_pool(
        [] { return std::pair(std::this_thread::get_id(), current_num_threads()); });
    EXPECT_EQ(inner, worker);
    EXPECT_EQ(inner_threads, 3u);
  });
}

// A task of one pool waiting on another pool, with every worker of the outer pool doing so at
// once: the inner pool's workers must serve them all.
TEST(Pool, NestedInstallsIntoOtherPoolsNeverDeadlock) {
  struct Case {
    size_t outer, inner;
    int rounds;
  };
  for (const Case c : {Case{8, 2, 300}, Case{8, 1, 300}, Case{16, 8, 100}, Case{2, 2, 300}}) {
    SCOPED_TRACE(testing::Message() << c.outer << " -> " << c.inner);
    std::atomic<size_t> wrong{0};
    finish_within(std::chrono::seconds(60), [&] {
      for (int round = 0; round < c.rounds; ++round) {
        Rendezvous all_workers(c.outer);
        pool(c.outer).install([&] {
          parallel_for(0, c.outer, [&](size_t w) {
            all_workers.arrive_and_wait();
            const size_t sum = pool(c.inner).install([&] {
              std::vector<size_t> parts(16);
              parallel_for(0, parts.size(), [&](size_t i) { parts[i] = w * 100 + i; });
              return std::accumulate(parts.begin(), parts.end(), size_t{0});
            });
            if (sum != w * 1600 + 120) wrong.fetch_add(1);
          });
        });
      }
    });
    EXPECT_EQ(wrong.load(), 0u);
  }
}

// A task of A installs into B, whose task installs back into A while A's only worker waits.
TEST(Pool, InstallCyclesBetweenPoolsComplete) {
  finish_within(std::chrono::seconds(60), [] {
    for (int round = 0; round < 200; ++round) {
      const size_t threads = pool(1).install([] {
        return pool(3).install([] {
          return pool(1).install([] {
            std::atomic<size_t> visited{0};
            parallel_for(0, 10, [&](size_t) { visited.fetch_add(1); });
            return visited.load() * 10 + current_num_threads();
          });
        });
      });
      ASSERT_EQ(threads, 101u);
    }
  });
}

TEST(ParallelLoops, LoopsNestInsideLoopBodies) {
  constexpr size_t kOuter = 37, kInner = 300;
  std::vector<std::atomic<int>> visits(kOuter * kInner);
  finish_within(std::chrono::seconds(60), [&] {
    pool(4).install([&] {
      parallel_for(0, kOuter, [&](size_t i) {
        parallel_for_chunks(kInner, 7, [&](size_t, size_t begin, size_t end) {
          for (size_t j = begin; j < end; ++j) visits[i * kInner + j].fetch_add(1);
        });
      });
    });
  });
  for (const auto& v : visits) ASSERT_EQ(v.load(), 1);
}

TEST(ParallelLoops, TwoCallersUseTwoPoolsAtOnce) {
  constexpr int kRounds = 200;
  constexpr size_t kValues = 64 * 1000;
  std::vector<uint32_t> values(kValues);
  std::iota(values.begin(), values.end(), 0u);
  const uint64_t expected = uint64_t{kValues} * (kValues - 1) / 2;
  std::atomic<int> failures{0};
  const auto caller = [&](size_t threads) {
    for (int round = 0; round < kRounds; ++round) {
      pool(threads).install([&] {
        std::vector<uint64_t> sums(64);
        parallel_for_chunks(kValues, 1000, [&](size_t chunk, size_t begin, size_t end) {
          if (current_num_threads() != threads) failures.fetch_add(1);
          sums[chunk] = std::accumulate(values.begin() + begin, values.begin() + end, uint64_t{0});
        });
        if (std::accumulate(sums.begin(), sums.end(), uint64_t{0}) != expected) {
          failures.fetch_add(1);
        }
      });
    }
  };
  finish_within(std::chrono::seconds(60), [&] {
    std::thread a(caller, 2);
    std::thread b(caller, 8);
    a.join();
    b.join();
  });
  EXPECT_EQ(failures.load(), 0);
}

TEST(ParallelLoops, MapCollectsInIndexOrderWhenLaterItemsFinishFirst) {
  constexpr size_t kItems = 16;
  // Early items finish last; move-only results must still land at their own index.
  const auto results = pool(4).install([] {
    return parallel_map(kItems, [](size_t i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (kItems - i)));
      return std::make_unique<std::string>(std::to_string(i));
    });
  });
  ASSERT_EQ(results.size(), kItems);
  for (size_t i = 0; i < kItems; ++i) EXPECT_EQ(*results[i], std::to_string(i));
}

TEST(ParallelLoops, SlicesAndFilteredLoops) {
  std::vector<int> data(10, -1);
  pool(3).install([&] {
    parallel_for_slices(data, 4, [](size_t chunk, std::span<int> slice) {
      for (int& x : slice) x = static_cast<int>(chunk * 10 + slice.size());
    });
  });
  EXPECT_EQ(data, (std::vector<int>{4, 4, 4, 4, 14, 14, 14, 14, 22, 22}));

  std::vector<std::atomic<int>> visits(1000);
  parallel_for_if(
      0, visits.size(), [](size_t i) { return i % 3 == 1; },
      [&](size_t i) { visits[i].fetch_add(1); });
  for (size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), i % 3 == 1 ? 1 : 0) << i;
}

// The same chunk sums come out whatever the pool, the work split by the data alone.
TEST(ParallelLoops, ChunkResultsDoNotDependOnThePool) {
  std::vector<float> values(50000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 1.0f / static_cast<float>(i + 1);
  const auto chunk_sums = [&](size_t threads) {
    std::vector<float> sums((values.size() + 4095) / 4096);
    pool(threads).install([&] {
      parallel_for_chunks(values.size(), 4096, [&](size_t chunk, size_t begin, size_t end) {
        float sum = 0;
        for (size_t i = begin; i < end; ++i) sum += values[i];
        sums[chunk] = sum;
      });
    });
    return sums;
  };
  std::vector<float> plain;
  for (size_t begin = 0; begin < values.size(); begin += 4096) {
    float sum = 0;
    for (size_t i = begin; i < std::min(begin + 4096, values.size()); ++i) sum += values[i];
    plain.push_back(sum);
  }
  for (size_t threads : {1, 2, 8}) EXPECT_EQ(chunk_sums(threads), plain) << threads;
}

}  // namespace
}  // namespace kestrum
