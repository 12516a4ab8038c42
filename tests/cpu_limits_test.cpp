// CPU limits: the thread count follows the calling thread's affinity.
#include "kestrum/cpu_limits.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>

namespace kestrum {
namespace {

TEST(NumThreads, FollowsTheCallingThreadsAffinity) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  cpu_set_t single;
  CPU_ZERO(&single);
  // Keeps only the lowest-numbered CPU the thread may already use.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &single);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(single), &single), 0);
  const size_t restricted = num_threads();
  // The original affinity is restored before any expectation, so a failed check cannot leave the
  // thread pinned to one CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(restricted, 1u);
  EXPECT_GE(num_threads(), 1u);
  EXPECT_LE(num_threads(), static_cast<size_t>(CPU_COUNT(&original)));
}

}  // namespace
}  // namespace kestrum
