// The expansion queue: the admission tests in their order, the loss-guided order with its tie
// rule, and depth-wise batches capped at 256 entries.
#include "kestrum/tree/hist/expand_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hist_fixture.h"

namespace kestrum {
namespace {

// Both children get hessian 1, so the empty-child test passes unless a case zeroes one side's
// `sum_hess`.
ExpandEntry entry(uint64_t nid, float loss, int32_t depth = 0) {
  ExpandEntry e;
  e.nid = nid;
  e.depth = depth;
  e.split.loss_chg = loss;
  e.split.left_sum = {-1, 1};
  e.split.right_sum = {1, 1};
  return e;
}

TEST(ExpandQueue, AdmissionRule) {
  struct Case {
    std::string name;
    ExpandEntry entry;
    float gamma;
    int32_t max_depth;
    int32_t max_leaves;
    uint32_t num_leaves;
    bool admitted;
  };
  // Each of these two entries zeroes the hessian of one child only, so each empty side is tested
  // alone.
  ExpandEntry empty_left = entry(1, 1.0f);
  empty_left.split.left_sum.sum_hess = 0.0;
  ExpandEntry empty_right = entry(1, 1.0f);
  empty_right.split.right_sum.sum_hess = 0.0;
  // The next float above the minimum. Together with the "at the minimum" case, it shows the
  // minimum itself is refused and anything larger is admitted.
  const float just_above = std::nextafter(kMinSplitLossChange, 1.0f);
  const Case cases[] = {
      {"plain", entry(1, 1.0f), 0, 0, 0, 1, true},
      {"loss at the minimum", entry(1, kMinSplitLossChange), 0, 0, 0, 1, false},
      {"loss just above the minimum", entry(1, just_above), 0, 0, 0, 1, true},
      {"empty left child", empty_left, 0, 0, 0, 1, false},
      {"empty right child", empty_right, 0, 0, 0, 1, false},
      {"loss equal to gamma", entry(1, 0.5f), 0.5f, 0, 0, 1, true},
      {"loss below gamma", entry(1, std::nextafter(0.5f, 0.0f)), 0.5f, 0, 0, 1, false},
      {"at max depth", entry(1, 1.0f, 3), 0, 3, 0, 1, false},
      {"above max depth is not tested", entry(1, 1.0f, 4), 0, 3, 0, 1, true},
      {"depth 0 limit off", entry(1, 1.0f, 30), 0, 0, 0, 1, true},
      {"leaf limit reached", entry(1, 1.0f), 0, 0, 4, 4, false},
      {"below leaf limit", entry(1, 1.0f), 0, 0, 4, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the default parameters and changes only gamma and the two limits.
    TrainParam param = fixtures::default_param();
    param.gamma = c.gamma;
    param.max_depth = c.max_depth;
    param.max_leaves = c.max_leaves;
    EXPECT_EQ(admits(c.entry, param, c.num_leaves), c.admitted);
  }
}

TEST(ExpandQueue, LossGuidedOrder) {
  // `true` selects the loss-guided order: one entry per batch, highest-ranked first.
  ExpandQueue queue(true);
  for (const ExpandEntry& e : {entry(5, 2.0f), entry(3, 2.0f), entry(9, 7.0f), entry(4, 0.5f),
                               entry(2, -1.0f), entry(8, 2.0f)}) {
    queue.push(e);
  }
  TrainParam param = fixtures::default_param();
  // A depth limit of 0 imposes none, so only loss and the empty-child test decide admission here.
  param.max_depth = 0;
  uint32_t leaves = 1;
  std::vector<ExpandEntry> batch;
  std::vector<uint64_t> order;
  // The five admitted entries come out as 9 (loss 7.0), then 3, 5 and 8 (2.0, by id), then 4
  // (0.5). Each admitted split adds one leaf, so the leaf count goes from 1 to 6.
  for (int i = 0; i < 5; ++i) {
    queue.pop_batch(param, leaves, batch);
    ASSERT_EQ(batch.size(), 1u);
    order.push_back(batch[0].nid);
  }
  // Equal loss changes come out by node id.
  EXPECT_EQ(order, (std::vector<uint64_t>{9, 3, 5, 8, 4}));
  EXPECT_EQ(leaves, 6u);
  // The negative loss change is not admitted: the batch is empty.
  queue.pop_batch(param, leaves, batch);
  EXPECT_TRUE(batch.empty());
}

TEST(ExpandQueue, RankIsTheTotalOrderOfLossChanges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Under this rank, NaN ranks above +inf, -inf ranks above -NaN, and +0 ranks above -0. For equal
  // losses, the lower node id ranks first.
  EXPECT_TRUE(ranks_above(entry(9, nan), entry(1, inf)));
  EXPECT_TRUE(ranks_above(entry(9, -inf), entry(1, -nan)));
  EXPECT_TRUE(ranks_above(entry(9, 0.0f), entry(1, -0.0f)));
  EXPECT_TRUE(ranks_above(entry(1, 2.0f), entry(9, 2.0f)));
  EXPECT_FALSE(ranks_above(entry(9, 2.0f), entry(1, 2.0f)));
}

// A rejected top entry ends growth even though node 2 behind it would pass.
TEST(ExpandQueue, LossGuidedRejectedTopEndsGrowth) {
  ExpandQueue queue(true);
  ExpandEntry top = entry(1, 5.0f);
  top.split.right_sum.sum_hess = 0.0;
  queue.push(top);
  queue.push(entry(2, 1.0f));
  TrainParam param = fixtures::default_param();
  uint32_t leaves = 1;
  std::vector<ExpandEntry> batch = {entry(7, 1.0f)};
  // The batch arrives holding entry 7 and comes back empty, so pop_batch clears it. Node 2 stays
  // queued, and the leaf count is untouched.
  queue.pop_batch(param, leaves, batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(leaves, 1u);
}

TEST(ExpandQueue, DepthWiseBatches) {
  struct Case {
    std::string name;
    float tail_loss;  // loss of the last 44 depth-3 entries
    std::vector<uint64_t> batch_sizes;
  };
  const Case cases[] = {
      {"all admitted", 1.0f, {256, 44, 2}},
      // The rejected tail leaves an empty second batch; the depth-4 entries are never reached.
      {"tail below gamma", 0.05f, {256, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `false` selects depth-wise batches.
    ExpandQueue queue(false);
    // 300 depth-3 entries get ids 10..309. The first 256 (ids 10..265) have loss 1.0; the last 44
    // take the case's tail loss.
    for (uint64_t i = 0; i < 300; ++i) queue.push(entry(i + 10, i < 256 ? 1.0f : c.tail_loss, 3));
    TrainParam param = fixtures::default_param();
    // Gamma 0.1 admits the tail loss 1.0 but refuses 0.05.
    param.gamma = 0.1f;
    param.max_depth = 0;
    uint32_t leaves = 1;
    std::vector<ExpandEntry> batch;
    std::vector<uint64_t> sizes;
    queue.pop_batch(param, leaves, batch);
    sizes.push_back(batch.size());
    // The first batch is capped at 256: ids 10 through 265.
    EXPECT_EQ(batch.front().nid, 10u);
    EXPECT_EQ(batch.back().nid, 265u);
    // Children queued meanwhile wait behind the remaining depth-3 entries.
    queue.push(entry(1000, 1.0f, 4));
    queue.push(entry(1001, 1.0f, 4));
    // Batches are popped until one comes back empty. Every batch must hold a single depth.
    while (true) {
      queue.pop_batch(param, leaves, batch);
      sizes.push_back(batch.size());
      if (batch.empty()) break;
      for (const ExpandEntry& e : batch) EXPECT_EQ(e.depth, batch.front().depth);
    }
    // When all entries are admitted, the loop's final empty batch is dropped from the sizes. When
    // the tail is rejected, the expected sizes end with that 0, so it is kept.
    if (c.batch_sizes.back() != 0) sizes.pop_back();
    EXPECT_EQ(sizes, c.batch_sizes);
    // Each admitted entry adds one leaf: 1 + 256, plus 44 + 2 = 46 more when the tail clears
    // gamma.
    EXPECT_EQ(leaves, 1u + 256 + (c.tail_loss > param.gamma ? 46 : 0));
  }
}

}  // namespace
}  // namespace kestrum
