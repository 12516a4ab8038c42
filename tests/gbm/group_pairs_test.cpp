// A group's copy must hold exactly its stride of the interleaved gradient, whichever batch size
// splits the groups (one batch, batches of two with a shorter last one, one group a batch) and
// in whatever order the groups are asked for, including back to an earlier batch and across
// parallel pieces of the copy.
#include "kestrum/gbm/group_pairs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/threading.h"

namespace kestrum {
namespace {

std::vector<GradientPair> interleaved(uint64_t rows, uint64_t groups) {
  std::vector<GradientPair> gpair(rows * groups);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t g = 0; g < groups; ++g) {
      gpair[r * groups + g] = {static_cast<float>(r), static_cast<float>(g)};
    }
  }
  return gpair;
}

struct CopyCase {
  std::string name;
  uint64_t rows;
  uint64_t groups;
  size_t batch_groups;  // groups a batch may hold
  std::vector<uint64_t> asked;
};

TEST(GroupPairCopies, EachGroupIsItsStride) {
  const std::vector<CopyCase> cases = {
      {"one batch", 37, 5, 5, {0, 1, 2, 3, 4}},      {"batches of two", 37, 5, 2, {0, 1, 2, 3, 4}},
      {"a group a batch", 37, 3, 1, {0, 1, 2}},      {"out of order", 37, 5, 2, {3, 0, 4, 1, 1, 2}},
      {"several pieces", 40000, 3, 2, {0, 1, 2, 0}},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<GradientPair> gpair = interleaved(c.rows, c.groups);
    GroupPairCopies copies(c.batch_groups * c.rows * sizeof(GradientPair));
    copies.start(gpair, c.groups);
    for (const size_t threads : {1u, 4u}) {
      pool(threads).install([&] {
        for (const uint64_t g : c.asked) {
          const std::span<const GradientPair> group = copies.group(g);
          ASSERT_EQ(group.size(), c.rows);
          for (uint64_t r = 0; r < c.rows; ++r) {
            ASSERT_EQ(group[r].grad, static_cast<float>(r)) << "group " << g;
            ASSERT_EQ(group[r].hess, static_cast<float>(g)) << "group " << g;
          }
        }
      });
    }
  }
}

// A new gradient replaces the copies even where the batch would still hold the group.
TEST(GroupPairCopies, StartForgetsTheEarlierGradient) {
  std::vector<GradientPair> gpair = interleaved(10, 2);
  GroupPairCopies copies;
  copies.start(gpair, 2);
  ASSERT_EQ(copies.group(1)[4].grad, 4.0f);
  for (GradientPair& p : gpair) p.grad += 100.0f;
  copies.start(gpair, 2);
  EXPECT_EQ(copies.group(1)[4].grad, 104.0f);
}

}  // namespace
}  // namespace kestrum
