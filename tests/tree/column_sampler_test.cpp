// Column sampling: the sizes drawn from a feature list, and the order of the tree, level and
// node draws, which full fractions skip.
#include "kestrum/tree/column_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

namespace kestrum {
namespace {

using Features = std::vector<uint32_t>;

// Plain reference: one seed from the fit's generator, Fisher-Yates over the whole copy, the
// first k kept and sorted.
Features reference_sample(const Features& list, Mt19937& fit_rng, float fraction) {
  // An exact fraction of 1 returns the list as it is and takes nothing from the fit generator,
  // which is the case the sampler skips.
  if (fraction == 1.0f) return list;
  // Exactly one output of the fit generator seeds a local generator, so the fit generator moves by
  // one draw whatever the list size, including zero.
  Mt19937 local(fit_rng.next_u32());
  Features copy = list;
  // Fisher-Yates from the back: position i-1 swaps with an index drawn from [0, i); lists of zero
  // or one element run no iterations.
  for (size_t i = 2; i <= copy.size(); ++i) {
    std::swap(copy[i - 1], copy[uniform_int_below(local, i)]);
  }
  // The f32 product, saturated into i32, at least 1 (NaN fails the comparison).
  const double k = fraction * static_cast<float>(list.size());
  // For example, 0.5 of 10 keeps 5 and 0.01 of 10 gives 0.1, which keeps 1; 3e38 times 10
  // overflows the float product to infinity, which is capped at the i32 maximum here.
  const auto keep = static_cast<size_t>(k >= 1.0 ? std::min(k, 2147483647.0) : 1.0);
  // The cap at the list size is what lets a fraction above one keep every feature.
  copy.resize(std::min(copy.size(), keep));
  // Sorting removes the shuffle order, so only the chosen members are compared with the sampler's
  // sorted output.
  std::ranges::sort(copy);
  return copy;
}

// The features 0 to n-1, the full list a sampler builds from a feature count.
Features iota(uint32_t n) {
  Features f(n);
  std::iota(f.begin(), f.end(), 0u);
  return f;
}

TrainParam fractions(float bytree, float bylevel, float bynode) {
  TrainParam p;
  p.colsample_bytree = bytree;
  p.colsample_bylevel = bylevel;
  p.colsample_bynode = bynode;
  return p;
}

// Whether `after` is `before` advanced by exactly `draws` outputs.
::testing::AssertionResult AdvancedBy(Mt19937 before, Mt19937 after, int draws) {
  // Both generators arrive by value, so stepping them here leaves the caller's state untouched;
  // four matching outputs afterwards are taken as equal state.
  for (int i = 0; i < draws; ++i) before.next_u32();
  for (int i = 0; i < 4; ++i) {
    if (before.next_u32() != after.next_u32()) {
      return ::testing::AssertionFailure() << "generator not advanced by " << draws;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(ColumnSampler, FullFractionsNeverDraw) {
  ColumnSampler sampler(fractions(1, 1, 1));
  Mt19937 rng(42);
  // Snapshot before any draw, so the final check counts draws from reset onward.
  const Mt19937 start = rng;
  sampler.reset(6, rng);
  const FeatureList a = sampler.feature_set(0, rng);
  const FeatureList b = sampler.feature_set(3, rng);
  EXPECT_EQ(*a, iota(6));
  EXPECT_EQ(a, b);  // the tree set itself, shared
  EXPECT_TRUE(AdvancedBy(start, rng, 0));
}

TEST(ColSample, FractionsOfATenFeatureList) {
  struct Case {
    const char* name;
    float fraction;
    size_t size;
  };
  const Case cases[] = {
      {"half", 0.5f, 5},
      {"tiny still keeps one", 0.01f, 1},
      {"zero keeps one", 0.0f, 1},
      {"NaN keeps one", std::numeric_limits<float>::quiet_NaN(), 1},
      {"negative keeps one", -0.5f, 1},
      {"above one keeps all", 1.5f, 10},
      {"huge keeps all", 3e38f, 10},
  };
  // col_sample takes a shared list, so the input is wrapped once and reused by every case.
  const auto all = std::make_shared<const Features>(iota(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mt19937 rng(7);
    // Same seed as rng, so the reference replays the very draw col_sample makes.
    Mt19937 ref_rng(7);
    const Mt19937 start = rng;
    const FeatureList got = col_sample(all, rng, c.fraction);
    EXPECT_EQ(got->size(), c.size);
    EXPECT_TRUE(std::ranges::is_sorted(*got));
    EXPECT_EQ(*got, reference_sample(*all, ref_rng, c.fraction));
    // One draw per call even for 1.5, unlike the exact-1 shortcut.
    EXPECT_TRUE(AdvancedBy(start, rng, 1));
  }
}

TEST(ColSample, EmptyListStillDraws) {
  Mt19937 rng(3);
  const Mt19937 start = rng;
  // An empty list still costs one draw, keeping later draws in step.
  const FeatureList got = col_sample(std::make_shared<const Features>(), rng, 0.5f);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(AdvancedBy(start, rng, 1));
}

TEST(ColSample, SubsetOfTheGivenList) {
  const Features odd = {1, 3, 5, 7, 9, 11, 13, 15};
  Mt19937 rng(11);
  const FeatureList got = col_sample(std::make_shared<const Features>(odd), rng, 0.5f);
  ASSERT_EQ(got->size(), 4u);
  for (uint32_t f : *got) EXPECT_EQ(f % 2, 1u);
  // Four distinct odd values show the sample has no repeats and stays inside the given list.
  EXPECT_EQ(std::set<uint32_t>(got->begin(), got->end()).size(), 4u);
}

TEST(ColumnSampler, TreeSetDrawsOnceAtReset) {
  ColumnSampler sampler(fractions(0.5f, 1, 1));
  Mt19937 rng(2024);
  Mt19937 ref(2024);
  const Mt19937 start = rng;
  sampler.reset(10, rng);
  EXPECT_EQ(*sampler.tree_set(), reference_sample(iota(10), ref, 0.5f));
  EXPECT_EQ(sampler.tree_set()->size(), 5u);
  EXPECT_TRUE(AdvancedBy(start, rng, 1));
  // With level and node fractions at 1, depth 0 hands back the tree set's own pointer and draws
  // nothing more.
  EXPECT_EQ(sampler.feature_set(0, rng), sampler.tree_set());
  EXPECT_TRUE(AdvancedBy(start, rng, 1));
}

TEST(ColumnSampler, LevelSetsAreDrawnOncePerDepth) {
  ColumnSampler sampler(fractions(1, 0.5f, 1));
  Mt19937 rng(5);
  sampler.reset(8, rng);
  const Mt19937 after_reset = rng;
  const FeatureList d0 = sampler.feature_set(0, rng);
  // A second request at the same depth reuses the cached level set, so no draw is taken.
  EXPECT_EQ(sampler.feature_set(0, rng), d0);
  EXPECT_TRUE(AdvancedBy(after_reset, rng, 1));
  const FeatureList d1 = sampler.feature_set(1, rng);
  EXPECT_TRUE(AdvancedBy(after_reset, rng, 2));
  EXPECT_EQ(d0->size(), 4u);
  EXPECT_EQ(d1->size(), 4u);
  // A new tree forgets the level sets.
  sampler.reset(8, rng);
  // Tree fraction 1 means this reset drew nothing, so the single draw below is depth 0 sampled
  // again.
  const Mt19937 second_tree = rng;
  sampler.feature_set(0, rng);
  EXPECT_TRUE(AdvancedBy(second_tree, rng, 1));
}

TEST(ColumnSampler, NodeSetsDrawAtEveryCall) {
  ColumnSampler sampler(fractions(1, 1, 0.5f));
  Mt19937 rng(9);
  Mt19937 ref(9);
  sampler.reset(10, rng);
  const Mt19937 after_reset = rng;
  // The depth's set is the tree set (no draw); each node draws from it.
  const FeatureList a = sampler.feature_set(0, rng);
  const FeatureList b = sampler.feature_set(0, rng);
  EXPECT_TRUE(AdvancedBy(after_reset, rng, 2));
  // The reset drew nothing here, so ref's first two samples match the two node draws.
  EXPECT_EQ(*a, reference_sample(iota(10), ref, 0.5f));
  EXPECT_EQ(*b, reference_sample(iota(10), ref, 0.5f));
}

TEST(ColumnSampler, DrawOrderAcrossAllThreeStages) {
  ColumnSampler sampler(fractions(0.5f, 0.5f, 0.5f));
  Mt19937 rng(123);
  Mt19937 ref(123);
  sampler.reset(16, rng);
  // Order is tree set at reset, level set on a depth's first visit, then one node draw per call.
  const Features tree = reference_sample(iota(16), ref, 0.5f);
  EXPECT_EQ(*sampler.tree_set(), tree);

  const Features level0 = reference_sample(tree, ref, 0.5f);
  const Features node_a = reference_sample(level0, ref, 0.5f);
  EXPECT_EQ(*sampler.feature_set(0, rng), node_a);
  const Features level1 = reference_sample(tree, ref, 0.5f);
  const Features node_b = reference_sample(level1, ref, 0.5f);
  EXPECT_EQ(*sampler.feature_set(1, rng), node_b);
  const Features node_c = reference_sample(level1, ref, 0.5f);
  EXPECT_EQ(*sampler.feature_set(1, rng), node_c);
  const Features node_d = reference_sample(level0, ref, 0.5f);
  EXPECT_EQ(*sampler.feature_set(0, rng), node_d);
  EXPECT_EQ(node_d.size(), 2u);  // 16 -> 8 -> 4 -> 2
  // Equal next outputs show the sampler took no draw beyond the seven replayed.
  EXPECT_EQ(rng.next_u32(), ref.next_u32());
}

}  // namespace
}  // namespace kestrum
