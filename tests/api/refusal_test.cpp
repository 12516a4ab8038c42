// Refusals of the training call: each in its place of the check order, each before any
// training work, and never a modified matrix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/train.h"
#include "kestrum/api.h"
#include "kestrum/stderr_sink.h"

namespace kestrum {
namespace {

// Builds the 64-row, 3-column regression problem with only column 1 marked categorical, for the
// cases whose refusal needs categories; the EXPECT checks that the three types were accepted for
// the three columns.
DMatrix categorical_problem() {
  DMatrix m = make_problem(Labels::Regression, 64, 3);
  const std::vector<FeatureType> types{FeatureType::Numerical, FeatureType::Categorical,
                                       FeatureType::Numerical};
  EXPECT_TRUE(m.set_feature_types(types));
  return m;
}

// Cases follow the order the call checks them, and several set two faults at once so that the
// expected message shows which check wins. For example, a CUDA device plus nine monotone
// constraints must report the device, not the constraint count.
TEST(TrainRefusals, EachRefusalInItsOrder) {
  struct Case {
    const char* name;
    // Edits the quiet defaults in place; each captureless lambda in the table converts to this
    // plain function pointer.
    void (*edit)(TrainingParameters&);
    // When true the case trains on categorical_problem() instead of the all-numerical matrix of
    // the same shape.
    bool categorical;
    const char* expected;  // "name: reason"
  };
  const Case cases[] = {
      {"accelerator device",
       [](TrainingParameters& p) { p.booster_parameters.device = Device::Cuda{1}; }, false,
       "device: training runs on the CPU; got device `cuda:1`"},
      {"device before constraints",
       [](TrainingParameters& p) {
         // Device::Cuda{} with no ordinal is reported as `cuda`, while Cuda{1} above is reported
         // as `cuda:1`.
         p.booster_parameters.device = Device::Cuda{};
         // Nine constraints for three columns would be refused on their own, so getting the device
         // message proves that the device check runs first.
         tree_of(p).monotone_constraints.assign(9, MonotoneConstraint::None);
       },
       false, "device: training runs on the CPU; got device `cuda`"},
      {"accelerator updater",
       [](TrainingParameters& p) {
         // Only the first accelerator updater in the pipeline, grow_gpu_hist, is named;
         // grow_gpu_approx after it is never reached.
         tree_of(p).updater =
             std::vector{TreeUpdaterName::GrowQuantileHistmaker, TreeUpdaterName::GrowGpuHist,
                         TreeUpdaterName::GrowGpuApprox};
       },
       false, "updater: the `grow_gpu_hist` updater is not implemented on this device"},
      {"exact without a depth limit",
       [](TrainingParameters& p) {
         tree_of(p).tree_method = TreeMethod::Exact;
         // max_depth 0 means no depth limit; the same two settings under hist are accepted in the
         // next test, so only exact is refused here.
         tree_of(p).max_depth = 0;
         tree_of(p).max_leaves = 16;
       },
       false,
       "max_depth: the `exact` tree method grows level by level and cannot run with an "
       "unlimited depth; set max_depth"},
      {"multi-output with a longer pipeline",
       [](TrainingParameters& p) {
         // The extra Prune step makes the pipeline longer than the default one; the message points
         // back to hist with the default pipeline.
         tree_of(p).updater =
             std::vector{TreeUpdaterName::GrowQuantileHistmaker, TreeUpdaterName::Prune};
         tree_of(p).multi_strategy = MultiStrategy::MultiOutputTree;
       },
       false,
       "multi_strategy: `multi_output_tree` is implemented for the `hist` tree method only; use "
       "`tree_method=hist` with the default updater pipeline"},
      {"multi-output with categories",
       [](TrainingParameters& p) { tree_of(p).multi_strategy = MultiStrategy::MultiOutputTree; },
       true,
       "multi_strategy: `multi_output_tree` has no categorical split; one-hot encode the "
       "categories, or use `one_output_per_tree`"},
      {"exact with categories",
       [](TrainingParameters& p) { tree_of(p).tree_method = TreeMethod::Exact; }, true,
       "tree_method: the `exact` tree method has no categorical split; use `hist` or `approx`, "
       "or one-hot encode the categories yourself"},
      {"too many monotone constraints",
       [](TrainingParameters& p) {
         // Four constraints for three columns; the accepted neighbours below use three and one.
         tree_of(p).monotone_constraints.assign(4, MonotoneConstraint::Increasing);
       },
       false, "monotone_constraints: 4 constraints given for a matrix with 3 features"},
      {"interaction index out of range",
       [](TrainingParameters& p) {
         // Group {2, 3} names index 3, one past the last column of the 3-feature matrix, and that
         // index is the one reported.
         tree_of(p).interaction_constraints = std::vector<std::vector<uint32_t>>{{0, 1}, {2, 3}};
       },
       false,
       "interaction_constraints: feature index 3 is out of range for a matrix with 3 features"},
      {"update without a model",
       [](TrainingParameters& p) {
         // train is given no earlier model, so there are no trees for `update` to revisit,
         // whatever updater is set.
         tree_of(p).process_type = ProcessType::Update;
         tree_of(p).updater = std::vector{TreeUpdaterName::Refresh};
       },
       false,
       "process_type: `update` revisits the trees an existing model holds; pass one to "
       "`api::train_from`, or use `process_type=default` to grow new trees"},
      {"early stopping without a metric",
       [](TrainingParameters& p) {
         // The training set is watched, but with the default metric off there is no metric, which
         // fails the metric half of the requirement.
         p.early_stopping_rounds = 2;
         p.booster_parameters.no_default_metric = true;
       },
       false,
       "early_stopping_rounds: early stopping needs at least one evaluation set and one metric"},
      {"thread count -1 wrapped to the u32 maximum",
       [](TrainingParameters& p) { p.booster_parameters.nthread = static_cast<uint32_t>(-1); },
       false, "nthread: must be <= 4194304, got 4294967295; 0 means the process-wide thread count"},
      {"validation comes first",
       [](TrainingParameters& p) {
         // An eta of -1 is reported ahead of the CUDA device, so value validation precedes every
         // refusal in the table.
         tree_of(p).eta = -1.0f;
         p.booster_parameters.device = Device::Cuda{};
       },
       false, "eta: must be >= 0, got -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh matrix, so a call that changed one matrix could not affect a later
    // case.
    DMatrix m = c.categorical ? categorical_problem() : make_problem(Labels::Regression, 64, 3);
    // A deep copy is taken before training and compared afterwards, to show that a refusal leaves
    // the matrix as it was.
    const DMatrix before = m.clone();
    auto p = quiet_params(2);
    // Reporting every iteration makes the empty-stderr check below meaningful: any round that ran
    // would have printed a line.
    p.verbose_eval = VerboseEval::Every{1};
    c.edit(p);
    const std::vector<api::EvalSet> evals{{m, "train"}};
    // No iteration runs, so no report line is printed.
    StderrCapture capture;
    // Each refusal is compared by its full "name: reason" text, not just by error kind.
    EXPECT_EQ(fixtures::invalid_parameter(api::train(p, m, evals)), c.expected);
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(fixtures::same_matrix(m, before));
  }
}

// Each case sits just inside a limit whose outside is refused in the table above, pinning the same
// boundaries from the accepted side.
TEST(TrainRefusals, AcceptedNeighboursOfTheRefusals) {
  struct Case {
    const char* name;
    void (*edit)(TrainingParameters&);
  };
  const Case cases[] = {
      {"hist without a depth limit",
       [](TrainingParameters& p) {
         // Depthwise growth with no depth limit passes under the default method; only exact needs
         // max_depth.
         tree_of(p).max_depth = 0;
         tree_of(p).max_leaves = 16;
       }},
      {"as many monotone constraints as columns",
       [](TrainingParameters& p) {
         tree_of(p).monotone_constraints = {MonotoneConstraint::Increasing,
                                            MonotoneConstraint::None,
                                            MonotoneConstraint::Decreasing};
       }},
      {"fewer monotone constraints",
       [](TrainingParameters& p) {
         // One constraint for three columns is accepted; only more constraints than columns are
         // refused.
         tree_of(p).monotone_constraints = {MonotoneConstraint::Increasing};
       }},
      {"interaction groups inside the columns",
       [](TrainingParameters& p) {
         // Every index lies in 0..2, and column 1 may form a group on its own.
         tree_of(p).interaction_constraints = std::vector<std::vector<uint32_t>>{{0, 2}, {1}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix m = make_problem(Labels::Regression, 64, 3);
    auto p = quiet_params(2);
    c.edit(p);
    // No evaluation sets are passed, so these cases exercise only parameter checks against the
    // training matrix.
    EXPECT_TRUE(fixtures::Succeeds(api::train(p, m, {})));
  }
}

TEST(TrainRefusals, BadMatricesGiveClearErrors) {
  DMatrix m = make_problem(Labels::Regression, 64, 3);
  // Labels of the wrong length can only come from direct field access.
  m.info.labels.pop_back();
  // The clone is taken after truncation, so the comparison shows the refused call did not touch
  // the 63 labels either.
  const DMatrix before = m.clone();
  auto wrong_labels = api::train(quiet_params(2), m, {});
  ASSERT_FALSE(wrong_labels);
  const auto* shape = wrong_labels.error().get_if<errors::DataShape>();
  ASSERT_NE(shape, nullptr) << wrong_labels.error().debug();
  // expected is the row count (64) and got is the label count (63).
  EXPECT_EQ(shape->expected, 64u);
  EXPECT_EQ(shape->got, 63u);
  EXPECT_TRUE(fixtures::same_matrix(m, before));

  // A matrix built from six raw values as 3 rows by 2 columns carries no labels, so 0 labels are
  // reported against 3 rows.
  DMatrix unlabelled = *DMatrix::from_dense(std::vector<float>(6, 1.0f), 3, 2, 0.0f);
  auto no_labels = api::train(quiet_params(2), unlabelled, {});
  ASSERT_FALSE(no_labels);
  EXPECT_EQ(no_labels.error().debug(), "DataShape { expected: 3, got: 0 }");

  const DMatrix train = make_problem(Labels::Regression, 64, 3);
  // The eval matrix has 32 rows against 64 in the training matrix; only its feature count, 4
  // against 3, is refused.
  const DMatrix wide = make_problem(Labels::Regression, 32, 4);
  const DMatrix wide_before = wide.clone();
  const std::vector<api::EvalSet> evals{{train, "train"}, {wide, "valid"}};
  EXPECT_EQ(fixtures::invalid_parameter(api::train(quiet_params(2), train, evals)),
            "evals: evaluation set `valid` has 4 features; the training matrix has 3");
  EXPECT_TRUE(fixtures::same_matrix(wide, wide_before));

  DMatrix short_labels = make_problem(Labels::Regression, 32, 3);
  // Ten labels for a 32-row evaluation set give DataShape { expected: 32, got: 10 }.
  short_labels.info.labels.resize(10);
  const std::vector<api::EvalSet> short_evals{{short_labels, "valid"}};
  auto eval_shape = api::train(quiet_params(2), train, short_evals);
  ASSERT_FALSE(eval_shape);
  EXPECT_EQ(eval_shape.error().debug(), "DataShape { expected: 32, got: 10 }");
  // Without a metric nothing reads an evaluation set's labels.
  auto no_metric = quiet_params(2);
  no_metric.booster_parameters.no_default_metric = true;
  // The same mislabelled evaluation set is accepted once no metric is configured.
  EXPECT_TRUE(fixtures::Succeeds(api::train(no_metric, train, short_evals)));
}

TEST(TrainWarnings, PrintedOnlyWithTheWarningSwitch) {
  const DMatrix m = make_problem(Labels::Regression, 64, 3);
  auto p = quiet_params(1);
  p.booster_parameters.print_warnings = true;
  // Objective::Linear is reported under its deprecated name `reg:linear`, which gives the first
  // warning line.
  p.booster_parameters.learning.objective = learning::Objective::Linear{};
  p.booster_parameters.report_unused_parameters = true;
  // use_rmm is set but nothing in this CPU fit consumes it, so report_unused_parameters yields the
  // second warning line.
  p.booster_parameters.use_rmm = true;
  {
    // The capture is scoped so that it ends before the second fit, whose output is captured on its
    // own.
    StderrCapture capture;
    ASSERT_TRUE(fixtures::Succeeds(api::train(p, m, {})));
    EXPECT_EQ(capture.text(),
              "[kestrum] WARNING: `reg:linear` is deprecated; use `reg:squarederror` instead\n"
              "[kestrum] WARNING: parameter `use_rmm` was set but nothing in this fit consumed "
              "it\n");
  }
  // Only print_warnings changes, so both warnings are still produced but none reaches stderr.
  p.booster_parameters.print_warnings = false;
  StderrCapture capture;
  ASSERT_TRUE(fixtures::Succeeds(api::train(p, m, {})));
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace kestrum
