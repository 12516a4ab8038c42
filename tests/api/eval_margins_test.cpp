// Evaluation sets watched through margins moved by each round's trees: every history equals the
// one predicted with the whole model every round, bit for bit, whatever the round does to trees
// the model already holds.
#include "kestrum/eval_margins.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/train.h"
#include "kestrum/api.h"
#include "kestrum/api_eval_prediction.h"

namespace kestrum {
namespace {

// Column 2 holds one of six category codes (or is missing) and moves the label by its code.
DMatrix categorical_regression(uint32_t seed) {
  // Builds 300 rows of 5 columns and gives column 2 a category code, so the approx case meets a
  // categorical split on data that also has missing cells.
  constexpr uint64_t kRows = 300;
  constexpr uint64_t kCols = 5;
  std::vector<float> values = fixtures::uniform_values(kRows, kCols, seed, 0.15);
  std::vector<float> labels(kRows);
  for (uint64_t r = 0; r < kRows; ++r) {
    float& code = values[r * kCols + 2];
    // A present value is scaled by 6 and floored, so 0.42 becomes code 2; a missing cell stays NaN
    // so the matrix still marks it missing.
    if (!std::isnan(code)) code = std::floor(code * 6.0f);
    // A present code adds 0.3 per step to the label, so code 4 adds 1.2; a missing code adds
    // nothing.
    labels[r] = fixtures::signal(values, kCols, r) + (std::isnan(code) ? 0.0f : 0.3f * code);
  }
  // The labels are set after the matrix is built because they depend on the floored codes written
  // into `values` above.
  DMatrix m = *DMatrix::from_dense(values, kRows, kCols, fixtures::kMissing);
  EXPECT_TRUE(m.set_labels(labels));
  // Only column 2 is categorical; the other four stay numerical.
  std::vector<FeatureType> types(kCols, FeatureType::Numerical);
  types[2] = FeatureType::Categorical;
  EXPECT_TRUE(m.set_feature_types(types));
  return m;
}

// Labels that fall where the training labels rise: the watched error grows from the first
// rounds on.
DMatrix opposed_problem() {
  // Seed 21 differs from the training matrix's seed 3, and every label is then negated.
  DMatrix m = fixtures::make_problem(fixtures::Labels::Regression, 200, 5, 21);
  std::vector<float> labels = m.info.labels;
  for (float& label : labels) label = -label;
  EXPECT_TRUE(m.set_labels(labels));
  return m;
}

// Every matrix and earlier result the table trains on or continues, built once.
struct Problems {
  DMatrix regression = fixtures::make_problem(fixtures::Labels::Regression, 300, 5, 3);
  DMatrix regression_valid = fixtures::make_problem(fixtures::Labels::Regression, 200, 5, 8, 0.2);
  // A separate deep copy, so the copy case compares the training matrix's own cache with a
  // prediction of a distinct matrix holding the same rows.
  DMatrix regression_copy = regression.clone();
  DMatrix opposed = opposed_problem();
  DMatrix binary = fixtures::make_problem(fixtures::Labels::Binary, 300, 5, 4);
  DMatrix binary_valid = fixtures::make_problem(fixtures::Labels::Binary, 200, 5, 9);
  DMatrix three = fixtures::make_problem(fixtures::Labels::ThreeClass, 300, 5, 5);
  DMatrix three_valid = fixtures::make_problem(fixtures::Labels::ThreeClass, 200, 5, 10, 0.1);
  DMatrix categorical = categorical_regression(6);
  DMatrix categorical_valid = categorical_regression(11);
  // Trained with no watched sets; the continuation and update cases start from this model, so it
  // is built once and shared.
  TrainResult five_rounds = *api::train(fixtures::quiet_params(5), regression, {});
};

// A fit of the table: parameters, training matrix, watched sets and the result it continues.
struct Fit {
  TrainingParameters params;
  // Points into a Problems object, which must outlive the Fit.
  const DMatrix* train;
  std::vector<api::EvalSet> evals;
  // Null means a fresh fit; otherwise `api::train_from` continues this result.
  const TrainResult* previous = nullptr;
};

struct Case {
  const char* name;
  // A captureless lambda, so each table entry converts to a plain function pointer.
  Fit (*make)(const Problems&);
};

// `set` is a function pointer, so the lambdas passed in must not capture.
TrainingParameters with_tree(uint32_t rounds, void (*set)(TreeBoosterParameters&)) {
  auto p = fixtures::quiet_params(rounds);
  set(fixtures::tree_of(p));
  return p;
}

const Case kCases[] = {
    {"squared error, one watched set",
     [](const Problems& d) {
       return Fit{fixtures::quiet_params(8), &d.regression, {{d.regression_valid, "valid"}}};
     }},
    {"logistic, two metrics, the training matrix and another set",
     [](const Problems& d) {
       auto p = fixtures::quiet_params(8);
       p.booster_parameters.learning.objective = learning::Objective::BinaryLogistic{};
       p.booster_parameters.learning.eval_metric = {EvalMetric::LogLoss{}, EvalMetric::Auc{}};
       return Fit{p, &d.binary, {{d.binary, "train"}, {d.binary_valid, "valid"}}};
     }},
    {"softmax, three classes",
     [](const Problems& d) {
       auto p = fixtures::quiet_params(6);
       p.booster_parameters.learning.objective = learning::Objective::Softmax{3};
       return Fit{p, &d.three, {{d.three_valid, "valid"}}};
     }},
    {"softprob, multi-output trees, parallel trees",
     [](const Problems& d) {
       auto p = with_tree(5, [](TreeBoosterParameters& t) {
         t.multi_strategy = MultiStrategy::MultiOutputTree;
         t.num_parallel_tree = 2;
         t.subsample = 0.7f;
       });
       p.booster_parameters.learning.objective = learning::Objective::Softprob{3};
       return Fit{p, &d.three, {{d.three_valid, "valid"}}};
     }},
    {"dart with drops",
     [](const Problems& d) {
       auto p = fixtures::quiet_params(10);
       BoosterKind::Dart dart;
       dart.dart.rate_drop = 0.5f;
       dart.dart.skip_drop = 0.3f;
       // The second test checks that the fitted tree weights are not all 1, which shows that at
       // least one round dropped trees.
       dart.dart.force_one_drop = true;
       p.booster_parameters.booster = dart;
       return Fit{p, &d.regression, {{d.regression_valid, "valid"}, {d.regression, "train"}}};
     }},
    {"gblinear",
     [](const Problems& d) {
       auto p = fixtures::quiet_params(6);
       p.booster_parameters.booster = BoosterKind::GbLinear{};
       return Fit{p, &d.regression, {{d.regression_valid, "valid"}}};
     }},
    {"early stopping that stops",
     [](const Problems& d) {
       auto p = fixtures::quiet_params(20);
       // With the opposed set as the only watched set, the error rises and stopping comes well
       // before 20 rounds; the second test checks this.
       p.early_stopping_rounds = 2;
       return Fit{p, &d.regression, {{d.opposed, "opposed"}}};
     }},
    {"continuing a five-round result",
     [](const Problems& d) {
       return Fit{fixtures::quiet_params(4),
                  &d.regression,
                  {{d.regression_valid, "valid"}},
                  &d.five_rounds};
     }},
    {"process_type update past the earlier rounds",
     [](const Problems& d) {
       auto p = with_tree(7, [](TreeBoosterParameters& t) {
         // Rounds run over the five-round model's trees, refreshing and pruning them instead of
         // only adding new ones, so the watched margins must follow trees the model already held.
         t.process_type = ProcessType::Update;
         t.updater = std::vector{TreeUpdaterName::Refresh, TreeUpdaterName::Prune};
         t.gamma = 0.5f;
       });
       return Fit{p, &d.regression, {{d.regression_valid, "valid"}}, &d.five_rounds};
     }},
    {"a deep copy of the training matrix, exact method",
     [](const Problems& d) {
       auto p = with_tree(6, [](TreeBoosterParameters& t) { t.tree_method = TreeMethod::Exact; });
       // The same rows are watched twice, as the training matrix itself and as its copy.
       return Fit{p, &d.regression, {{d.regression, "train"}, {d.regression_copy, "copy"}}};
     }},
    {"missing cells and a categorical column, approx method",
     [](const Problems& d) {
       auto p = with_tree(6, [](TreeBoosterParameters& t) {
         t.tree_method = TreeMethod::Approx;
         t.max_cat_to_onehot = 2;
       });
       return Fit{p, &d.categorical, {{d.categorical_valid, "valid"}}};
     }},
};

// Flattens each round's metric labels in order, so two histories with the same names in a
// different order compare unequal.
std::vector<std::string> history_labels(const EvalHistory& history) {
  std::vector<std::string> out;
  for (const auto& row : history) {
    for (const auto& [label, value] : row) out.push_back(label);
  }
  return out;
}

TEST(EvalMargins, HistoriesEqualThePlainPredictionBitForBit) {
  const Problems data;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> first_bits;
    // The 1-thread run sets `first_bits`, and every later thread count must reproduce it exactly,
    // not just agree between its two modes.
    for (const uint32_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(threads);
      // A fresh Fit each time, because `nthread` is written into its parameters.
      Fit fit = c.make(data);
      fit.params.booster_parameters.nthread = threads;
      // The default call, against the same fit run with `EvalPrediction::Plain`.
      auto moved = api::train_from(fit.params, *fit.train, fit.evals, fit.previous);
      auto plain =
          api::train_from(fit.params, *fit.train, fit.evals, fit.previous, EvalPrediction::Plain);
      ASSERT_TRUE(fixtures::Succeeds(moved));
      ASSERT_TRUE(fixtures::Succeeds(plain));
      // An empty history would make every comparison below pass trivially.
      ASSERT_FALSE(moved->history.empty());
      EXPECT_EQ(history_labels(moved->history), history_labels(plain->history));
      EXPECT_EQ(history_bits(moved->history), history_bits(plain->history));
      // Early stopping reads the history, so any difference in its bits could move the best
      // iteration.
      EXPECT_EQ(moved->best_iteration, plain->best_iteration);
      if (first_bits.empty()) first_bits = history_bits(moved->history);
      EXPECT_EQ(history_bits(moved->history), first_bits);
    }
  }
}

// The cases whose point is what their fit does: the test above would pass on a fit that never
// dropped a tree, never stopped early or never read a continued model.
TEST(EvalMargins, TheTableExercisesWhatItNames) {
  const Problems data;
  const auto fit_of = [&](std::string_view name) {
    for (const Case& c : kCases) {
      if (name == c.name) return c.make(data);
    }
    ADD_FAILURE() << name;
    return Fit{};
  };

  const Fit stopping = fit_of("early stopping that stops");
  auto stopped = api::train(stopping.params, *stopping.train, stopping.evals);
  ASSERT_TRUE(fixtures::Succeeds(stopped));
  // Fewer history rows than the 20 requested rounds shows the fit stopped early.
  EXPECT_LT(stopped->history.size(), stopping.params.num_boost_round);

  const Fit dart = fit_of("dart with drops");
  auto dropped = api::train(dart.params, *dart.train, dart.evals);
  ASSERT_TRUE(fixtures::Succeeds(dropped));
  const auto& weights = dropped->learner.booster.tree()->model().tree_weights;
  // A tree weight other than 1.0 shows a drop rescaled some tree; if all weights were 1, the dart
  // case would be no different from plain boosting.
  EXPECT_NE(std::count(weights.begin(), weights.end(), 1.0f),
            static_cast<ptrdiff_t>(weights.size()));

  // For the tree booster the training matrix's own cache and a prediction of its copy agree.
  const Fit copy = fit_of("a deep copy of the training matrix, exact method");
  auto both = api::train(copy.params, *copy.train, copy.evals);
  ASSERT_TRUE(fixtures::Succeeds(both));
  for (const auto& row : both->history) {
    // One entry for the training matrix and one for its copy.
    ASSERT_EQ(row.size(), 2u);
    // Compared as 64-bit patterns, so even a difference in the last bit fails.
    EXPECT_EQ(std::bit_cast<uint64_t>(row[0].second), std::bit_cast<uint64_t>(row[1].second));
  }
  // And the fitted learner's own evaluation of a set is the history's last value for it.
  const EvalRow last = both->learner.eval(data.regression_copy);
  // One metric for one set.
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(std::bit_cast<uint64_t>(last[0].second),
            std::bit_cast<uint64_t>(both->history.back()[1].second));

  // The continued fit's first evaluation already counts the earlier model's trees.
  const Fit continued = fit_of("continuing a five-round result");
  auto from_five =
      api::train_from(continued.params, *continued.train, continued.evals, continued.previous);
  auto from_none = api::train(continued.params, *continued.train, continued.evals);
  ASSERT_TRUE(fixtures::Succeeds(from_five));
  ASSERT_TRUE(fixtures::Succeeds(from_none));
  // Starting from five fitted rounds, the first watched error must already be below that of a fit
  // starting from nothing.
  EXPECT_LT(from_five->history[0][0].second, from_none->history[0][0].second);
}

}  // namespace
}  // namespace kestrum
