// The histogram store a tree booster shares among the growers of one fit: iterations after the
// first reuse its buffers, and a finished training call has freed it.
#include <gtest/gtest.h>

#include "fixtures/train.h"
#include "kestrum/api.h"
#include "kestrum/gbm/gbtree.h"

namespace kestrum {
namespace {

TEST(GBTreeHistStore, SharedByIterationsAndFreedAfterTraining) {
  const DMatrix m = make_problem(Labels::Regression, 300, 4);
  TrainingParameters p = quiet_params(3);
  tree_of(p).tree_method = TreeMethod::Hist;
  auto r = api::train(p, m, {});
  ASSERT_TRUE(r);
  const GBTree& booster = *r->learner.booster.tree();
  EXPECT_EQ(booster.fit_hist_store(), nullptr);

  // Continuing by hand makes a new store, which later iterations reuse without growing: the
  // grower they share keeps its buffers between them.
  ASSERT_TRUE(r->learner.update_one_iter(3, m));
  const HistStore* store = booster.fit_hist_store();
  ASSERT_NE(store, nullptr);
  EXPECT_GT(store->lent(), 0u);
  const uint64_t slabs = store->slabs();
  EXPECT_GT(slabs, 0u);
  ASSERT_TRUE(r->learner.update_one_iter(4, m));
  EXPECT_EQ(booster.fit_hist_store(), store);
  EXPECT_EQ(store->slabs(), slabs);
}

}  // namespace
}  // namespace kestrum
