// The general warnings and the unconsumed-parameter report of a valid parameter set.
#include "kestrum/warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum {
namespace {

const char* kUpdaterWarning =
    "`updater` is set explicitly, so `tree_method` is ignored; prefer setting `tree_method` "
    "alone unless you need a custom pipeline";
const char* kLinearWarning = "`reg:linear` is deprecated; use `reg:squarederror` instead";
const char* kSamplingWarning = "`sampling_method` has no effect while `subsample` is 1";

// Builds default parameters whose booster is a tree booster holding a default tree record after
// `edit` has changed it. The edit runs before the record is wrapped, so the variant holds the
// edited values and every other field keeps its default.
BoosterParameters booster_with_tree(void (*edit)(TreeBoosterParameters&)) {
  BoosterParameters params;
  TreeBoosterParameters tree;
  edit(tree);
  params.booster = BoosterKind::GbTree{tree};
  return params;
}

TEST(Warnings, ListsEachApplyingWarningInOrder) {
  // Fully default parameters produce no warning at all, which is the baseline the later
  // expectations add to.
  EXPECT_TRUE(warnings(BoosterParameters{}).empty());

  // An explicit updater list plus gradient-based sampling, with `subsample` left at its default,
  // raises exactly two warnings: the updater one first, then the sampling one.
  auto params = booster_with_tree([](TreeBoosterParameters& t) {
    t.updater = std::vector{TreeUpdaterName::GrowQuantileHistmaker};
    t.sampling_method = SamplingMethod::GradientBased;
  });
  EXPECT_EQ(warnings(params), (std::vector<std::string>{kUpdaterWarning, kSamplingWarning}));

  // Setting the linear objective afterwards inserts its warning between the other two, so the
  // output order is fixed by the function, not by the order in which fields were set.
  params.learning.objective = learning::Objective::Linear{};
  EXPECT_EQ(warnings(params),
            (std::vector<std::string>{kUpdaterWarning, kLinearWarning, kSamplingWarning}));

  // Once `subsample` is below 1 the sampling method takes effect, and with no explicit updater the
  // list stays empty.
  auto sampled = booster_with_tree([](TreeBoosterParameters& t) {
    t.subsample = 0.5f;
    t.sampling_method = SamplingMethod::GradientBased;
  });
  EXPECT_TRUE(warnings(sampled).empty());
}

// A linear booster carries no tree record, so of the three messages only the objective warning can
// appear.
TEST(Warnings, LinearBoosterOnlyWarnsAboutTheObjective) {
  BoosterParameters params;
  params.booster = BoosterKind::GbLinear{};
  params.learning.objective = learning::Objective::Linear{};
  EXPECT_EQ(warnings(params), (std::vector<std::string>{kLinearWarning}));
}

// Each case edits a default tree record and passes that same record, read back out of the
// parameters, together with the categorical flag. The expected names are compared as an ordered
// list.
TEST(UnusedParameters, ReportsWhatThePipelineNeverReads) {
  struct Case {
    const char* name;
    void (*edit)(TreeBoosterParameters&);
    bool has_categorical;
    std::vector<std::string_view> expected;
  };
  const Case cases[] = {
      {"defaults", [](TreeBoosterParameters&) {}, false, {}},
      {"max_bin under exact",
       [](TreeBoosterParameters& t) {
         // Under the exact method `max_bin` is reported; the next case shows the same value counts
         // as read under hist.
         t.tree_method = TreeMethod::Exact;
         t.max_bin = 64;
       },
       false,
       {"max_bin"}},
      {"max_bin under hist",
       [](TreeBoosterParameters& t) {
         t.tree_method = TreeMethod::Hist;
         t.max_bin = 64;
       },
       false,
       {}},
      {"sparse_threshold under exact",
       [](TreeBoosterParameters& t) {
         // `sparse_threshold` is reported under exact but not under approx.
         t.tree_method = TreeMethod::Exact;
         t.sparse_threshold = 0.5;
       },
       false,
       {"sparse_threshold"}},
      {"sparse_threshold under approx",
       [](TreeBoosterParameters& t) {
         t.tree_method = TreeMethod::Approx;
         t.sparse_threshold = 0.5;
       },
       false,
       {}},
      {"refresh_leaf off with a refresh pipeline",
       [](TreeBoosterParameters& t) {
         // Turning `refresh_leaf` off is only read when the pipeline runs the refresh updater;
         // with the default pipeline it is reported.
         t.refresh_leaf = false;
         t.process_type = ProcessType::Update;
         t.updater = std::vector{TreeUpdaterName::Refresh};
       },
       false,
       {}},
      {"refresh_leaf off with the default pipeline",
       [](TreeBoosterParameters& t) { t.refresh_leaf = false; },
       false,
       {"refresh_leaf"}},
      {"exact-only settings under hist",
       [](TreeBoosterParameters& t) {
         // No tree method is set here, so all three settings are reported, in the order listed.
         t.default_direction = DefaultDirection::Left;
         t.opt_dense_col = 0.5f;
         t.debug_synchronize = true;
       },
       false,
       {"default_direction", "opt_dense_col", "debug_synchronize"}},
      {"category limits without categories",
       [](TreeBoosterParameters& t) {
         // The category limits count as read only when the data has a categorical column; the next
         // case sets the flag and expects nothing.
         t.max_cat_to_onehot = 8;
         t.max_cat_threshold = 32;
       },
       false,
       {"max_cat_to_onehot", "max_cat_threshold"}},
      {"category limits with a categorical column",
       [](TreeBoosterParameters& t) {
         t.max_cat_to_onehot = 8;
         t.max_cat_threshold = 32;
       },
       true,
       {}},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the case name.
    SCOPED_TRACE(c.name);
    // The tree record comes from `params.booster`, so the function sees the edits made by `edit`.
    const auto params = booster_with_tree(c.edit);
    EXPECT_EQ(unused_parameters(params, params.booster.tree_parameters(), c.has_categorical),
              c.expected);
  }
}

TEST(UnusedParameters, DeviceSwitchesAreAlwaysReportedLast) {
  BoosterParameters params;
  params.use_rmm = true;
  params.fail_on_invalid_gpu_id = true;
  TreeBoosterParameters tree;
  // This tree record is separate from `params`, whose booster stays default, so the tree fields
  // reported come from the record argument. The two device switches follow it; with a null record
  // only the switches appear.
  tree.max_cat_to_onehot = 2;
  EXPECT_EQ(
      unused_parameters(params, &tree, false),
      (std::vector<std::string_view>{"max_cat_to_onehot", "use_rmm", "fail_on_invalid_gpu_id"}));
  // The linear booster has no tree record: only the two switches can appear.
  EXPECT_EQ(unused_parameters(params, nullptr, false),
            (std::vector<std::string_view>{"use_rmm", "fail_on_invalid_gpu_id"}));
}

}  // namespace
}  // namespace kestrum
