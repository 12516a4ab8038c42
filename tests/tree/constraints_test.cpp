// Interaction constraints: masks propagated down a tree, disjoint groups that never meet on a
// path, masks that grow and reset, features beyond the first word, and a node without a mask.
#include "kestrum/tree/constraints.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace kestrum {
namespace {

// Features allowed at `nid`, found by asking for each one.
std::set<uint64_t> allowed_at(const InteractionConstraints& c, uint64_t nid) {
  std::set<uint64_t> out;
  for (uint64_t f = 0; f < c.num_feature(); ++f) {
    if (c.is_allowed(nid, f)) out.insert(f);
  }
  return out;
}

TEST(InteractionConstraints, DisabledAllowsEverything) {
  const std::optional<InteractionGroups> cases[] = {std::nullopt, InteractionGroups{}};
  for (const auto& groups : cases) {
    InteractionConstraints c(groups, 4);
    EXPECT_FALSE(c.enabled());
    c.split(0, 1, 1, 2);
    c.reset();
    EXPECT_TRUE(c.allowed().empty());
    EXPECT_TRUE(c.used().empty());
    EXPECT_TRUE(c.is_allowed(12345, 3));
  }
}

TEST(InteractionConstraints, PropagationDownATree) {
  struct Step {
    uint64_t node;
    uint64_t feature;
    uint64_t left;
    uint64_t right;
    std::set<uint64_t> children_allow;
  };
  struct Case {
    const char* name;
    InteractionGroups groups;
    uint64_t features;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"disjoint groups",
       {{0, 2}, {1, 3}},
       4,
       {{0, 0, 1, 2, {0, 2}}, {1, 2, 3, 4, {0, 2}}, {2, 0, 5, 6, {0, 2}}}},
      {"overlapping groups",
       {{0, 1}, {1, 2}},
       3,
       {{0, 1, 1, 2, {0, 1, 2}}, {1, 0, 3, 4, {0, 1}}, {2, 2, 5, 6, {1, 2}}}},
      {"ungrouped feature allows only itself", {{0, 1}, {1, 2}}, 4, {{0, 3, 1, 2, {3}}}},
      // Feature 3 after 0: the path {0, 3} lies in no group, so only the used features remain.
      {"leaving every group", {{0, 1}, {2, 3}}, 4, {{0, 0, 1, 2, {0, 1}}, {1, 3, 3, 4, {0, 3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InteractionConstraints constraints(c.groups, c.features);
    ASSERT_TRUE(constraints.enabled());
    std::set<uint64_t> all;
    for (uint64_t f = 0; f < c.features; ++f) all.insert(f);
    EXPECT_EQ(allowed_at(constraints, 0), all);  // the root may use any feature
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.node);
      constraints.split(s.node, s.feature, s.left, s.right);
      EXPECT_EQ(allowed_at(constraints, s.left), s.children_allow);
      EXPECT_EQ(allowed_at(constraints, s.right), s.children_allow);
    }
  }
}

TEST(InteractionConstraints, DisjointGroupsNeverMeetOnAPath) {
  InteractionConstraints c(InteractionGroups{{0, 2}, {1, 3}}, 4);
  c.split(0, 0, 1, 2);
  EXPECT_FALSE(c.is_allowed(1, 1));
  EXPECT_FALSE(c.is_allowed(2, 3));
  EXPECT_TRUE(c.is_allowed(2, 2));
  // The children's used sets hold the path, not what they may use.
  EXPECT_EQ(c.used()[1].words()[0], 0b1u);
  EXPECT_EQ(c.used()[0].words()[0], 0u);
}

TEST(InteractionConstraints, MasksGrowWithNodeIdsAndResetToTheRoot) {
  InteractionConstraints c(InteractionGroups{{0, 1}}, 3);
  c.split(0, 0, 1, 2);
  c.split(2, 1, 9, 10);  // ids need not be dense for the masks
  EXPECT_EQ(c.allowed().size(), 11u);
  EXPECT_EQ(allowed_at(c, 10), (std::set<uint64_t>{0, 1}));
  // Nodes between hold empty masks: nothing is allowed there.
  EXPECT_TRUE(allowed_at(c, 5).empty());
  c.reset();
  EXPECT_EQ(c.allowed().size(), 1u);
  EXPECT_EQ(c.used().size(), 1u);
  EXPECT_EQ(allowed_at(c, 0), (std::set<uint64_t>{0, 1, 2}));
}

TEST(InteractionConstraints, GroupIndicesBeyondTheLastWordAreIgnored) {
  struct Case {
    uint64_t features;
    size_t words;
    bool bit70;
  };
  for (const Case& c : {Case{65, 2, true}, Case{64, 1, false}}) {
    SCOPED_TRACE(c.features);
    const InteractionConstraints constraints(InteractionGroups{{3, 70}}, c.features);
    ASSERT_EQ(constraints.sets().size(), 1u);
    const FeatureMask& group = constraints.sets()[0];
    ASSERT_EQ(group.words().size(), c.words);
    EXPECT_TRUE(group.test(3));
    EXPECT_EQ(group.test(70), c.bit70);
    // The root mask covers exactly the real features.
    EXPECT_EQ(constraints.allowed()[0].test(c.features - 1), true);
    EXPECT_EQ(constraints.allowed()[0].test(c.features), false);
  }
}

TEST(InteractionConstraints, SecondWordFeatures) {
  // 100 features: groups straddle the word boundary.
  InteractionConstraints c(InteractionGroups{{10, 64, 99}, {64, 65}}, 100);
  c.split(0, 64, 1, 2);
  EXPECT_EQ(allowed_at(c, 1), (std::set<uint64_t>{10, 64, 65, 99}));
  c.split(1, 99, 3, 4);
  EXPECT_EQ(allowed_at(c, 4), (std::set<uint64_t>{10, 64, 99}));
}

TEST(InteractionConstraintsDeathTest, NodeWithoutAMaskStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const InteractionConstraints c(InteractionGroups{{0}}, 2);
  EXPECT_DEATH(c.is_allowed(1, 0), "out of range");
}

}  // namespace
}  // namespace kestrum
