// The training, booster, dropout and learning-task records: what each check reports and which
// record's error comes first.
#include "kestrum/parameters/training.h"

#include <gtest/gtest.h>

#include <limits>

#include "fixtures/expect.h"
#include "fixtures/special_values.h"

namespace kestrum {
namespace {

// Each case edits a default TrainingParameters. reason is null when validate must pass, and name
// is then unused.
struct Case {
  const char* label;
  void (*edit)(TrainingParameters&);
  const char* name;
  const char* reason;  // null: passes
};

// Each case starts from a fresh default record, so no edit carries into the next case.
void expect_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TrainingParameters p;
    c.edit(p);
    EXPECT_TRUE(Matches(p.validate(), c.name, c.reason));
  }
}

// std::get throws std::bad_variant_access unless the booster is GbTree. Call it only while the
// booster is still the default gbtree.
TreeBoosterParameters& tree_of(TrainingParameters& p) {
  return std::get<BoosterKind::GbTree>(p.booster_parameters.booster.value).tree;
}
LearningTaskParameters& task_of(TrainingParameters& p) { return p.booster_parameters.learning; }

// Without a tree argument, dart carries a default tree record.
BoosterKind dart(DartParameters dropout, TreeBoosterParameters tree = {}) {
  return BoosterKind::Dart{tree, dropout};
}

// Loop settings are checked after the whole booster record, in the order num_boost_round,
// early_stopping_rounds, then verbose_eval.
TEST(TrainingParameters, LoopSettingsAfterTheBoosterRecord) {
  const Case cases[] = {
      {"defaults", [](auto&) {}, "", nullptr},
      {"num_boost_round 0", [](auto& p) { p.num_boost_round = 0; }, "num_boost_round",
       "must be >= 1"},
      {"num_boost_round before the other loop settings",
       [](auto& p) {
         p.num_boost_round = 0;
         p.early_stopping_rounds = 0;
         p.verbose_eval = VerboseEval::Every{0};
       },
       "num_boost_round", "must be >= 1"},
      {"booster record first",
       [](auto& p) {
         // num_boost_round is bad too, but the booster record's eta is reported first.
         p.num_boost_round = 0;
         tree_of(p).eta = -1.0f;
       },
       "eta", "must be >= 0, got -1"},
      {"early_stopping_rounds 0", [](auto& p) { p.early_stopping_rounds = 0; },
       "early_stopping_rounds", "must be >= 1 when set"},
      {"early_stopping_rounds 1", [](auto& p) { p.early_stopping_rounds = 1; }, "", nullptr},
      {"early stopping before the report period",
       [](auto& p) {
         p.early_stopping_rounds = 0;
         p.verbose_eval = VerboseEval::Every{0};
       },
       "early_stopping_rounds", "must be >= 1 when set"},
      {"period 0", [](auto& p) { p.verbose_eval = VerboseEval::Every{0}; }, "verbose_eval",
       "reporting period must be >= 1; use VerboseEval::Silent to report nothing"},
      {"period 1", [](auto& p) { p.verbose_eval = VerboseEval::Every{1}; }, "", nullptr},
      {"silent", [](auto& p) { p.verbose_eval = VerboseEval::Silent{}; }, "", nullptr},
  };
  expect_cases(cases);
}

// Pins every default this record's validation rests on. The booster is gbtree on the CPU, seed 0,
// and nthread 0, the process-wide count.
TEST(TrainingParameters, DefaultsAreTheDocumentedOnes) {
  const TrainingParameters p;
  EXPECT_EQ(p.num_boost_round, 10u);
  EXPECT_FALSE(p.early_stopping_rounds.has_value());
  EXPECT_FALSE(p.early_stopping_maximize.has_value());
  ASSERT_TRUE(std::holds_alternative<VerboseEval::Every>(p.verbose_eval.value));
  EXPECT_EQ(std::get<VerboseEval::Every>(p.verbose_eval.value).period, 1u);
  const BoosterParameters& b = p.booster_parameters;
  EXPECT_EQ(b.booster.text(), "gbtree");
  EXPECT_TRUE(b.device.is_cpu());
  EXPECT_TRUE(b.estimate_base_score);
  EXPECT_TRUE(b.print_warnings);
  // Each of these five flags defaults to false, so the whole disjunction must be false.
  EXPECT_FALSE(b.reseed_each_iteration || b.report_unused_parameters || b.no_default_metric ||
               b.fail_on_invalid_gpu_id || b.use_rmm);
  EXPECT_EQ(b.seed, 0u);
  EXPECT_EQ(b.nthread, 0u);
  EXPECT_EQ(b.learning.objective.text(), "reg:squarederror");
  EXPECT_EQ(b.learning.scale_pos_weight, 1.0f);
}

// Within BoosterParameters the booster record is checked first, and dart checks its tree record
// before its dropout record. The learning task comes next, and device compatibility comes last.
TEST(BoosterParameters, BoosterRecordLearningTaskThenDevice) {
  const Case cases[] = {
      {"dart reports its tree record before its dropout record",
       [](auto& p) {
         TreeBoosterParameters tree;
         tree.max_bin = 1;
         // max_bin 1 is reported although rate_drop 2 is also out of range.
         p.booster_parameters.booster = dart({.rate_drop = 2.0f}, tree);
       },
       "max_bin", "must be >= 2, got 1"},
      {"rate_drop NaN", [](auto& p) { p.booster_parameters.booster = dart({.rate_drop = kNaN}); },
       "rate_drop", "must be a finite number, got NaN"},
      {"rate_drop 1", [](auto& p) { p.booster_parameters.booster = dart({.rate_drop = 1.0f}); }, "",
       nullptr},
      {"rate_drop 1.5", [](auto& p) { p.booster_parameters.booster = dart({.rate_drop = 1.5f}); },
       "rate_drop", "must be in [0, 1], got 1.5"},
      {"rate_drop before skip_drop",
       [](auto& p) {
         p.booster_parameters.booster = dart({.rate_drop = -1.0f, .skip_drop = -1.0f});
       },
       "rate_drop", "must be in [0, 1], got -1"},
      {"skip_drop", [](auto& p) { p.booster_parameters.booster = dart({.skip_drop = -0.1f}); },
       "skip_drop", "must be in [0, 1], got -0.1"},
      {"booster record before learning task",
       [](auto& p) {
         // subsample must lie in (0, 1], so 0 fails before the learning task's negative
         // scale_pos_weight is reached.
         tree_of(p).subsample = 0.0f;
         task_of(p).scale_pos_weight = -1.0f;
       },
       "subsample", "must be in (0, 1], got 0"},
      {"gblinear record",
       [](auto& p) {
         LinearBoosterParameters linear;
         linear.eta = -1.0f;
         p.booster_parameters.booster = BoosterKind::GbLinear{linear};
       },
       "eta", "must be >= 0, got -1"},
      {"gblinear on cuda:1",
       [](auto& p) {
         // gblinear is refused on any GPU device. The message quotes the device's printed form,
         // here "cuda:1".
         p.booster_parameters.booster = BoosterKind::GbLinear{};
         p.booster_parameters.device = Device::Cuda{1};
       },
       "device", "the `gblinear` booster has no GPU implementation; got device `cuda:1`"},
      {"gblinear on sycl",
       [](auto& p) {
         p.booster_parameters.booster = BoosterKind::GbLinear{};
         p.booster_parameters.device = Device::Sycl{};
       },
       "device", "the `gblinear` booster has no GPU implementation; got device `sycl`"},
      {"learning task before device",
       [](auto& p) {
         // The device is incompatible too, but scale_pos_weight from the learning task is reported
         // first.
         p.booster_parameters.booster = BoosterKind::GbLinear{};
         p.booster_parameters.device = Device::Cuda{};
         task_of(p).scale_pos_weight = -1.0f;
       },
       "scale_pos_weight", "must be >= 0, got -1"},
      {"gbtree on cuda resolves", [](auto& p) { p.booster_parameters.device = Device::Cuda{}; }, "",
       nullptr},
      {"gbtree exact on cuda",
       [](auto& p) {
         // The default gbtree on cuda passes, but the exact tree method is refused there. The
         // message names the device kind without an index.
         tree_of(p).tree_method = TreeMethod::Exact;
         p.booster_parameters.device = Device::Cuda{};
       },
       "tree_method", "the `exact` tree method is not supported on device `cuda`"},
      {"dart approx on sycl",
       [](auto& p) {
         // A dart booster's tree record goes through the same device checks. Approx is refused on
         // a SYCL GPU.
         TreeBoosterParameters tree;
         tree.tree_method = TreeMethod::Approx;
         p.booster_parameters.booster = dart({}, tree);
         p.booster_parameters.device = Device::Sycl{Device::Sycl::Kind::Gpu, 0};
       },
       "tree_method", "the `approx` tree method has no SYCL updater; use `hist` or `device=cpu`"},
  };
  expect_cases(cases);
}

// -1 from the n_jobs habit arrives as the u32 maximum; no machine runs more than 2^22 threads.
TEST(BoosterParameters, ThreadCountsNoMachineCanRunAreRefusedLast) {
  // The limit is 2^22 = 4194304 inclusive. A wrapped -1 reads as 4294967295 and fails with the
  // same message.
  const Case cases[] = {
      {"0: the process-wide count", [](auto& p) { p.booster_parameters.nthread = 0; }, "", nullptr},
      {"2^22", [](auto& p) { p.booster_parameters.nthread = 1u << 22; }, "", nullptr},
      {"2^22 + 1", [](auto& p) { p.booster_parameters.nthread = (1u << 22) + 1; }, "nthread",
       "must be <= 4194304, got 4194305; 0 means the process-wide thread count"},
      {"-1 wrapped", [](auto& p) { p.booster_parameters.nthread = static_cast<uint32_t>(-1); },
       "nthread", "must be <= 4194304, got 4294967295; 0 means the process-wide thread count"},
      {"after the device",
       [](auto& p) {
         // The device error is reported even though nthread is also out of range, so the thread
         // check runs last.
         p.booster_parameters.booster = BoosterKind::GbLinear{};
         p.booster_parameters.device = Device::Cuda{};
         p.booster_parameters.nthread = static_cast<uint32_t>(-1);
       },
       "device", "the `gblinear` booster has no GPU implementation; got device `cuda`"},
  };
  expect_cases(cases);
}

// Only gbtree and dart carry a tree record, and tree_parameters is null for gblinear.
TEST(BoosterKind, TextsAndTreeRecords) {
  const BoosterKind gbtree;
  const BoosterKind dart_booster = dart({});
  const BoosterKind gblinear = BoosterKind::GbLinear{};
  EXPECT_EQ(gbtree.text(), "gbtree");
  EXPECT_EQ(dart_booster.text(), "dart");
  EXPECT_EQ(gblinear.text(), "gblinear");
  EXPECT_NE(gbtree.tree_parameters(), nullptr);
  EXPECT_NE(dart_booster.tree_parameters(), nullptr);
  EXPECT_EQ(gblinear.tree_parameters(), nullptr);
}

// Learning-task checks run in the order objective, eval metrics in list order, base_score,
// num_target, then scale_pos_weight. A negative base_score and a zero scale_pos_weight are
// accepted.
TEST(LearningTaskParameters, ChecksInOrder) {
  using O = learning::Objective;
  const Case cases[] = {
      {"objective first",
       [](auto& p) {
         task_of(p).objective = O::Tweedie{2.0f};
         task_of(p).base_score = kNaN;
       },
       "tweedie_variance_power", "must be in [1, 2), got 2"},
      {"metrics in list order",
       [](auto& p) {
         // Auc passes, and ErrorAt 1.5 is reported before the bad ndcg cut 0 is reached.
         task_of(p).eval_metric = {EvalMetric::Auc{}, EvalMetric::ErrorAt{1.5f},
                                   EvalMetric::Ndcg{0, false}};
       },
       "eval_metric", "must be in [0, 1], got 1.5"},
      {"metrics before base_score",
       [](auto& p) {
         task_of(p).eval_metric = {EvalMetric::Custom{""}};
         task_of(p).base_score = kNaN;
       },
       "eval_metric", "custom metric name is empty"},
      {"base_score NaN", [](auto& p) { task_of(p).base_score = kNaN; }, "base_score",
       "must be a finite number, got NaN"},
      {"base_score negative", [](auto& p) { task_of(p).base_score = -3.5f; }, "", nullptr},
      {"base_score before num_target",
       [](auto& p) {
         // -inf fails the finiteness check, and the message keeps its sign.
         task_of(p).base_score = -std::numeric_limits<float>::infinity();
         task_of(p).num_target = 0;
       },
       "base_score", "must be a finite number, got -inf"},
      {"num_target 0", [](auto& p) { task_of(p).num_target = 0; }, "num_target",
       "must be >= 1, got 0"},
      {"num_target before scale_pos_weight",
       [](auto& p) {
         task_of(p).num_target = 0;
         task_of(p).scale_pos_weight = kNaN;
       },
       "num_target", "must be >= 1, got 0"},
      {"scale_pos_weight NaN", [](auto& p) { task_of(p).scale_pos_weight = kNaN; },
       "scale_pos_weight", "must be a finite number, got NaN"},
      {"scale_pos_weight 0", [](auto& p) { task_of(p).scale_pos_weight = 0.0f; }, "", nullptr},
      {"three classes, one target",
       [](auto& p) {
         task_of(p).objective = O::Softmax{3};
         task_of(p).num_target = 1;
       },
       "", nullptr},
      {"three classes, two targets",
       [](auto& p) {
         // Three classes with two targets are refused. The message gives both counts.
         task_of(p).objective = O::Softmax{3};
         task_of(p).num_target = 2;
       },
       "num_target", "multi-target multi-class is not supported: num_class=3, num_target=2"},
      {"softprob two classes, two targets",
       [](auto& p) {
         task_of(p).objective = O::Softprob{2};
         task_of(p).num_target = 2;
       },
       "num_target", "multi-target multi-class is not supported: num_class=2, num_target=2"},
      {"one class, two targets",
       [](auto& p) {
         // One class with two targets passes, so the pairing is refused only when both counts
         // exceed 1.
         task_of(p).objective = O::Softprob{1};
         task_of(p).num_target = 2;
       },
       "", nullptr},
      {"three classes, no target count", [](auto& p) { task_of(p).objective = O::Softmax{3}; }, "",
       nullptr},
      {"multi-target regression", [](auto& p) { task_of(p).num_target = 3; }, "", nullptr},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace kestrum
