// Shared tasks: one taker each under racing takers, and waiters that see the taker's writes.
#include "kestrum/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "fixtures/rendezvous.h"

namespace kestrum {
namespace {

// Racing takers: each task goes to exactly one of them, and reset hands it out again.
TEST(SharedTask, EachTaskGoesToOneTaker) {
  constexpr size_t kTakers = 8;
  constexpr size_t kTasks = 2000;
  std::vector<SharedTask> tasks(kTasks);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::atomic<int>> takers(kTasks);
    Rendezvous start(kTakers);
    {
      std::vector<std::jthread> threads;
      for (size_t t = 0; t < kTakers; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          // Half the threads walk backwards, so takers meet on every task.
          for (size_t i = 0; i < kTasks; ++i) {
            const size_t k = t % 2 == 0 ? i : kTasks - 1 - i;
            if (tasks[k].take()) takers[k].fetch_add(1);
          }
        });
      }
    }
    for (size_t k = 0; k < kTasks; ++k) ASSERT_EQ(takers[k].load(), 1) << "task " << k;
    for (SharedTask& task : tasks) {
      EXPECT_FALSE(task.finished());
      EXPECT_FALSE(task.take());
      task.finish();
      EXPECT_TRUE(task.finished());
      task.reset();
    }
  }
}

// A waiter returns only once the task is finished and then sees what its taker wrote, whether the
// finish comes while it polls or after it has gone to sleep.
TEST(SharedTask, WaitersSeeTheTakersWrites) {
  for (const auto delay : {std::chrono::microseconds(0), std::chrono::microseconds(5000)}) {
    SCOPED_TRACE(delay.count());
    SharedTask task;
    std::vector<uint64_t> data(1024, 0);
    std::atomic<bool> finished{false};
    std::vector<uint64_t> seen(4, 0);
    ASSERT_TRUE(task.take());
    {
      std::vector<std::jthread> waiters;
      for (size_t w = 0; w < seen.size(); ++w) {
        waiters.emplace_back([&, w] {
          EXPECT_FALSE(task.take());
          task.wait();
          EXPECT_TRUE(finished.load());
          seen[w] = std::accumulate(data.begin(), data.end(), uint64_t{0});
        });
      }
      std::this_thread::sleep_for(delay);
      std::iota(data.begin(), data.end(), uint64_t{1});
      finished.store(true);
      task.finish();
    }
    for (const uint64_t s : seen) EXPECT_EQ(s, 1024u * 1025u / 2u);
  }
}

}  // namespace
}  // namespace kestrum
