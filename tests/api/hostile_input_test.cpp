// Hostile input through the training call: side information assigned directly to the public
// fields, output counts whose buffers could never be indexed or allocated, and empty matrices
// on every booster path. Each gets an Error or a well-defined fit, never a read past a buffer,
// an abort or an exception.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/train.h"
#include "kestrum/api.h"

namespace kestrum {
namespace {

using O = learning::Objective;

// Sanitizers reserve terabytes of shadow memory, so a cap on the address space would stop them
// instead of the allocation under test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through `__has_feature`, GCC through the `__SANITIZE_*` macros; both
// are checked.
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif
#else
constexpr bool kShadowMemory = false;
#endif

// For its scope, the address space is capped at what the process maps now plus `headroom`: an
// allocation far beyond that fails as it would on a machine without the memory, and a fit that
// must not allocate it shows that it did not.
class AddressSpaceCap {
 public:
  // If the limit cannot be read, a failure is recorded and the cap stays inactive, so the
  // destructor leaves the limit alone.
  explicit AddressSpaceCap(uint64_t headroom) {
    if (getrlimit(RLIMIT_AS, &saved_) != 0) {
      ADD_FAILURE() << "getrlimit failed";
      return;
    }
    rlimit capped = saved_;
    // The cap is the current mapping plus `headroom`, so ordinary work still fits and only a far
    // larger allocation fails.
    capped.rlim_cur = mapped_bytes() + headroom;
    // An existing finite soft limit is never raised; an infinite one is replaced by the computed
    // cap.
    if (saved_.rlim_cur != RLIM_INFINITY)
      capped.rlim_cur = std::min(capped.rlim_cur, saved_.rlim_cur);
    active_ = setrlimit(RLIMIT_AS, &capped) == 0;
    EXPECT_TRUE(active_) << "setrlimit failed";
  }
  // Restores the saved limit only if setting the cap succeeded.
  ~AddressSpaceCap() {
    if (active_) setrlimit(RLIMIT_AS, &saved_);
  }
  // Copying is deleted, so the saved limit is restored at most once per cap.
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  // Reads the first field of `/proc/self/statm`, the program's size in pages, and multiplies by
  // the page size; if the read fails, `pages` stays 0 and the cap is the headroom alone.
  static uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }

  rlimit saved_{};
  bool active_ = false;
};

// 2^30 bytes, 1 GiB.
constexpr uint64_t kHeadroom = uint64_t{1} << 30;

enum class Path { Hist, Approx, Exact, Dart, CoordDescent, Shotgun };

// Names paths for `SCOPED_TRACE`; the fallback covers a value outside the enum.
const char* path_name(Path path) {
  switch (path) {
    case Path::Hist:
      return "hist";
    case Path::Approx:
      return "approx";
    case Path::Exact:
      return "exact";
    case Path::Dart:
      return "dart";
    case Path::CoordDescent:
      return "gblinear coord_descent";
    case Path::Shotgun:
      return "gblinear shotgun";
  }
  return "?";
}

// The tree methods and the linear booster, each once.
constexpr Path kBoosters[] = {Path::Hist, Path::Approx, Path::Exact, Path::CoordDescent};

// Rounds and objective come from the caller; the path picks the tree method, dart with half the
// trees dropped, or a linear updater.
TrainingParameters params_for(Path path, uint32_t rounds, learning::Objective objective = {}) {
  TrainingParameters p = quiet_params(rounds);
  auto& bp = p.booster_parameters;
  bp.learning.objective = std::move(objective);
  switch (path) {
    case Path::Hist:
      tree_of(p).tree_method = TreeMethod::Hist;
      break;
    case Path::Approx:
      tree_of(p).tree_method = TreeMethod::Approx;
      break;
    case Path::Exact:
      tree_of(p).tree_method = TreeMethod::Exact;
      break;
    case Path::Dart: {
      BoosterKind::Dart dart;
      dart.dart.rate_drop = 0.5f;
      bp.booster = dart;
      break;
    }
    case Path::CoordDescent:
    case Path::Shotgun: {
      LinearBoosterParameters linear;
      linear.updater = path == Path::Shotgun ? LinearUpdater::Shotgun : LinearUpdater::CoordDescent;
      bp.booster = BoosterKind::GbLinear{linear};
      break;
    }
  }
  return p;
}

// The whole outcome as one string: "<success>" or the error's debug form.
template <class R>
std::string outcome(const R& result) {
  return result ? "<success>" : result.error().debug();
}

// The matrix is also watched, so the metrics read its side information as well as the training
// step does.
Result<TrainResult> train_alone(const TrainingParameters& p, const DMatrix& m) {
  const std::vector<api::EvalSet> evals{{m, "train"}};
  return api::train(p, m, evals);
}

enum class Task { Regression, Ranking, Survival };

// The fallback after the switch covers a value outside the enum.
learning::Objective objective_of(Task task) {
  switch (task) {
    case Task::Regression:
      return O::SquaredError{};
    case Task::Ranking:
      return O::RankPairwise{};
    case Task::Survival:
      return O::Aft{AftDistribution::Normal, 1.0f};
  }
  return {};
}

// 64 rows, 3 columns; ranking rows come in query groups of 16, survival rows with the labels as
// both bounds.
DMatrix problem(Task task) {
  DMatrix m = make_problem(task == Task::Ranking    ? Labels::Ranking
                           : task == Task::Survival ? Labels::Positive
                                                    : Labels::Regression,
                           64, 3);
  if (task == Task::Survival) {
    const std::vector<float> labels = m.info.labels;
    EXPECT_TRUE(m.set_label_bounds(labels, labels));
  }
  return m;
}

// 64 rows times 2^58 targets is 2^64, which wraps to 0 in 64-bit arithmetic.
constexpr uint64_t k2Pow58 = uint64_t{1} << 58;

// Each case writes straight into `MetaInfo`, skipping every setter, and every booster in
// `kBoosters` must return the error the setter gives for the same input, or train when the case
// expects success.
TEST(HostileInput, DirectlyAssignedSideInformationGetsTheSettersError) {
  struct Case {
    const char* name;
    Task task;
    void (*assign)(MetaInfo&);
    Status (*setter)(DMatrix&);  // the same input through its setter; null when it has none
    const char* expected;        // debug form of the error; null: the fit runs
  };
  const Case cases[] = {
      {"group boundaries past the rows", Task::Ranking,
       [](MetaInfo& i) {
         // 100 is past the 64 rows.
         i.group_ptr = {0, 16, 100};
       },
       [](DMatrix& m) {
         return m.set_group_ptr(std::vector<uint64_t>{0, 16, 100});
       },
       R"(InvalidParameter { name: "group_ptr", reason: "group boundaries must end at the row count 64, got 100" })"},
      {"group boundaries short of the rows", Task::Ranking,
       [](MetaInfo& i) {
         i.group_ptr = {0, 16, 32};
       },
       [](DMatrix& m) {
         return m.set_group_ptr(std::vector<uint64_t>{0, 16, 32});
       },
       R"(InvalidParameter { name: "group_ptr", reason: "group boundaries must end at the row count 64, got 32" })"},
      {"decreasing group boundaries", Task::Ranking,
       [](MetaInfo& i) {
         // 16 after 40 decreases at index 2.
         i.group_ptr = {0, 40, 16, 64};
       },
       [](DMatrix& m) {
         return m.set_group_ptr(std::vector<uint64_t>{0, 40, 16, 64});
       },
       R"(InvalidParameter { name: "group_ptr", reason: "group boundaries must not decrease, got 16 after 40 at index 2" })"},
      {"group boundaries not from 0", Task::Ranking,
       [](MetaInfo& i) {
         // The first boundary must be 0.
         i.group_ptr = {8, 64};
       },
       [](DMatrix& m) {
         return m.set_group_ptr(std::vector<uint64_t>{8, 64});
       },
       R"(InvalidParameter { name: "group_ptr", reason: "group boundaries must start at 0, got 8" })"},
      {"one boundary is one group of every row", Task::Ranking,
       [](MetaInfo& i) { i.group_ptr = {5}; }, nullptr, nullptr},
      {"no boundaries is one group of every row", Task::Ranking,
       [](MetaInfo& i) { i.group_ptr.clear(); }, nullptr, nullptr},
      {"ten weights on 64 rows", Task::Regression,
       [](MetaInfo& i) { i.weights = std::vector<float>(10, 1.0f); },
       [](DMatrix& m) { return m.set_weights(std::vector<float>(10, 1.0f)); },
       "DataShape { expected: 64, got: 10 }"},
      {"a weight more than the rows", Task::Regression,
       [](MetaInfo& i) { i.weights = std::vector<float>(65, 1.0f); },
       [](DMatrix& m) { return m.set_weights(std::vector<float>(65, 1.0f)); },
       "DataShape { expected: 64, got: 65 }"},
      // A ranking fit takes one weight per row or per query group; its setters are tested with
      // the group weights.
      {"ten weights on a ranking fit of 64 rows in 4 groups", Task::Ranking,
       [](MetaInfo& i) { i.weights = std::vector<float>(10, 1.0f); }, nullptr,
       R"(InvalidParameter { name: "weight", reason: "a ranking fit takes one weight per query group (4), got 10" })"},
      {"weights are checked before groups", Task::Ranking,
       [](MetaInfo& i) {
         i.weights = std::vector<float>(10, 1.0f);
         // Boundaries {0, 100} count as one group, and the error reports that count of 1, so
         // weights are checked against the group count before the boundaries are checked against
         // the rows.
         i.group_ptr = {0, 100};
       },
       nullptr,
       R"(InvalidParameter { name: "weight", reason: "a ranking fit takes one weight per query group (1), got 10" })"},
      {"a label short", Task::Regression, [](MetaInfo& i) { i.labels.pop_back(); },
       [](DMatrix& m) { return m.set_labels(std::vector<float>(63, 1.0f)); },
       "DataShape { expected: 64, got: 63 }"},
      {"three targets with one label per row", Task::Regression,
       [](MetaInfo& i) { i.num_target = 3; },
       [](DMatrix& m) { return m.set_labels_multi(std::vector<float>(64, 1.0f), 3); },
       "DataShape { expected: 192, got: 64 }"},
      // Labels for so many targets cannot exist; the output count is refused before the labels.
      {"targets whose label count wraps to 0", Task::Regression,
       [](MetaInfo& i) {
         // With 64 rows, the expected label count 64 × 2^58 wraps to 0, matching the cleared
         // labels, so only the check on `num_target` itself can refuse it; the error text shows
         // 2^58 as 288230376151711744.
         i.num_target = k2Pow58;
         i.labels.clear();
       },
       nullptr,
       R"(InvalidParameter { name: "num_target", reason: "288230376151711744 outputs per row exceed the 4294967295 outputs a fit can index" })"},
      {"a short lower bound alone", Task::Survival,
       [](MetaInfo& i) {
         i.label_lower_bound = std::vector<float>(10, 1.0f);
         // The upper bound is removed, leaving a 10-entry lower bound with nothing to pair with.
         i.label_upper_bound.reset();
       },
       [](DMatrix& m) {
         return m.set_label_bounds(std::vector<float>(10, 1.0f), std::vector<float>(64, 1.0f));
       },
       "DataShape { expected: 64, got: 10 }"},
      {"a long upper bound", Task::Survival,
       [](MetaInfo& i) { i.label_upper_bound = std::vector<float>(65, 1.0f); },
       [](DMatrix& m) {
         return m.set_label_bounds(std::vector<float>(64, 1.0f), std::vector<float>(65, 1.0f));
       },
       "DataShape { expected: 64, got: 65 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.expected ? c.expected : "<success>";
    for (const Path path : kBoosters) {
      SCOPED_TRACE(path_name(path));
      DMatrix m = problem(c.task);
      // The assignment happens after `problem` has set valid side information, so only the named
      // field is wrong.
      c.assign(m.info);
      EXPECT_EQ(outcome(train_alone(params_for(path, 2, objective_of(c.task)), m)), expected);
    }
    // Cases without a setter stop here; the others must give the same outcome through the setter
    // on an untouched matrix.
    if (c.setter != nullptr) {
      DMatrix fresh = problem(c.task);
      EXPECT_EQ(outcome(c.setter(fresh)), expected);
    }
  }
}

// The damaged side information sits only on the evaluation set, and the fit must refuse it exactly
// when the chosen metric reads it.
TEST(HostileInput, EvaluationSetsGetTheSettersErrorForWhatTheirMetricsRead) {
  struct Case {
    const char* name;
    Task task;
    const char* metric;  // null: no metric at all
    void (*assign)(MetaInfo&);
    const char* expected;  // null: the fit runs
  };
  const Case cases[] = {
      {"group boundaries past the rows", Task::Ranking, "ndcg",
       [](MetaInfo& i) {
         i.group_ptr = {0, 16, 100};
       },
       R"(InvalidParameter { name: "group_ptr", reason: "group boundaries must end at the row count 64, got 100" })"},
      {"short weights", Task::Regression, "rmse",
       [](MetaInfo& i) { i.weights = std::vector<float>(10, 1.0f); },
       "DataShape { expected: 64, got: 10 }"},
      {"ten weights in a ranking fit", Task::Ranking, "rmse",
       [](MetaInfo& i) { i.weights = std::vector<float>(10, 1.0f); },
       R"(InvalidParameter { name: "weight", reason: "a ranking fit takes one weight per query group (4), got 10" })"},
      {"one weight per group in a ranking fit", Task::Ranking, "rmse",
       [](MetaInfo& i) { i.weights = std::vector<float>(4, 1.0f); }, nullptr},
      {"a short lower bound", Task::Survival, "aft-nloglik",
       [](MetaInfo& i) { i.label_lower_bound = std::vector<float>(10, 1.0f); },
       "DataShape { expected: 64, got: 10 }"},
      {"a label short", Task::Regression, "rmse", [](MetaInfo& i) { i.labels.pop_back(); },
       "DataShape { expected: 64, got: 63 }"},
      {"targets whose label count wraps to 0", Task::Regression, "rmse",
       [](MetaInfo& i) {
         i.num_target = k2Pow58;
         i.labels.clear();
       },
       "DataShape { expected: 18446744073709551615, got: 0 }"},
      {"short weights that no metric reads", Task::Regression, nullptr,
       [](MetaInfo& i) { i.weights = std::vector<float>(10, 1.0f); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix train = problem(c.task);
    DMatrix valid = problem(c.task);
    c.assign(valid.info);
    auto p = params_for(Path::Hist, 2, objective_of(c.task));
    if (c.metric != nullptr) {
      p.booster_parameters.learning.eval_metric = {*EvalMetric::from_str(c.metric)};
    } else {
      // With no metric and no default metric, nothing reads the evaluation set's weights, so 10
      // weights on 64 rows still train.
      p.booster_parameters.no_default_metric = true;
    }
    const std::vector<api::EvalSet> evals{{train, "train"}, {valid, "valid"}};
    EXPECT_EQ(outcome(api::train(p, train, evals)), c.expected ? c.expected : "<success>");
  }
}

// Compares bit patterns, so 0.0 and -0.0 differ and NaNs with equal bits match; different lengths
// are never equal.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  }
  return true;
}

TEST(HostileInput, ABaseMarginOfAnotherLengthIsIgnored) {
  for (const Path path : kBoosters) {
    SCOPED_TRACE(path_name(path));
    const auto p = params_for(path, 3);
    const DMatrix plain = problem(Task::Regression);
    auto expected = train_alone(p, plain);
    ASSERT_TRUE(fixtures::Succeeds(expected));
    DMatrix odd = plain.clone();
    // 7 margins for 64 rows: the fit must give the same predictions and history as with no
    // margins.
    odd.info.base_margin = std::vector<float>(7, 5.0f);
    auto ignored = train_alone(p, odd);
    ASSERT_TRUE(fixtures::Succeeds(ignored));
    EXPECT_TRUE(same_bits(ignored->learner.train_predictions, expected->learner.train_predictions));
    EXPECT_EQ(ignored->history, expected->history);
    // One margin per row is read, so the comparison above can tell.
    DMatrix read = plain.clone();
    // 64 margins, one per row, must change the predictions; otherwise the equality above would
    // show nothing.
    read.info.base_margin = std::vector<float>(64, 5.0f);
    auto used = train_alone(p, read);
    ASSERT_TRUE(fixtures::Succeeds(used));
    EXPECT_FALSE(same_bits(used->learner.train_predictions, expected->learner.train_predictions));
  }
}

// `rows` rows of two columns with the labels 0 and 1, valid for any class count.
DMatrix two_class_rows(uint64_t rows) {
  // Every cell is 0.5, so no column separates the rows.
  std::vector<float> values(rows * 2, 0.5f);
  DMatrix m = *DMatrix::from_dense(values, rows, 2, fixtures::kMissing);
  std::vector<float> labels(rows);
  // Labels alternate 0, 1, 0, 1, which fits any class count of 2 or more.
  for (uint64_t r = 0; r < rows; ++r) labels[r] = static_cast<float>(r % 2);
  EXPECT_TRUE(m.set_labels(labels));
  return m;
}

// Each count makes rows × outputs pass 4294967295, the largest u32, and must be refused under the
// address-space cap, before any buffer of that size is sized.
TEST(HostileInput, OutputCountsBeyondTheIndexableAreRefusedBeforeAnythingIsSized) {
  struct Case {
    const char* name;
    Path path;
    learning::Objective objective;
    DMatrix (*train)();
    uint64_t valid_rows;  // rows of an evaluation set; 0: none
    const char* expected;
  };
  // `n` quantile or expectile levels, all 0.5, one output per level.
  const auto quantiles = [](size_t n) { return std::vector<float>(n, 0.5f); };
  const Case cases[] = {
      {"every class a u32 can count, on 32 rows", Path::Hist, O::Softmax{4294967295u},
       [] { return two_class_rows(32); }, 0,
       R"(InvalidParameter { name: "num_class", reason: "4294967295 outputs per row on 32 rows exceed the 4294967295 row-output values a fit can index" })"},
      {"the same under the linear booster", Path::CoordDescent, O::Softmax{4294967295u},
       [] { return two_class_rows(32); }, 0,
       R"(InvalidParameter { name: "num_class", reason: "4294967295 outputs per row on 32 rows exceed the 4294967295 row-output values a fit can index" })"},
      {"one row-output value too many", Path::Hist, O::Softprob{134217728u},
       [] { return two_class_rows(32); }, 0,
       R"(InvalidParameter { name: "num_class", reason: "134217728 outputs per row on 32 rows exceed the 4294967295 row-output values a fit can index" })"},
      {"more targets than a u32 counts, on no rows", Path::Hist, O::SquaredError{},
       [] {
         DMatrix m = *DMatrix::from_dense({}, 0, 2, fixtures::kMissing);
         // With 0 rows, the label count 0 × 2^40 is 0 and matches; only the per-row count exceeds
         // a u32.
         m.info.num_target = uint64_t{1} << 40;  // 0 labels = 0 rows × 2^40 targets
         return m;
       },
       0,
       R"(InvalidParameter { name: "num_target", reason: "1099511627776 outputs per row exceed the 4294967295 outputs a fit can index" })"},
      {"quantiles on a million rows", Path::Hist, O::QuantileError{quantiles(4097)},
       [] { return two_class_rows(uint64_t{1} << 20); }, 0,
       R"(InvalidParameter { name: "quantile_alpha", reason: "4097 outputs per row on 1048576 rows exceed the 4294967295 row-output values a fit can index" })"},
      {"expectiles on a million rows", Path::Hist, O::ExpectileError{quantiles(4097)},
       [] { return two_class_rows(uint64_t{1} << 20); }, 0,
       R"(InvalidParameter { name: "expectile_alpha", reason: "4097 outputs per row on 1048576 rows exceed the 4294967295 row-output values a fit can index" })"},
      {"an evaluation set longer than the training rows", Path::Hist, O::Softprob{100000000u},
       [] { return two_class_rows(32); }, 64,
       R"(InvalidParameter { name: "num_class", reason: "evaluation set `valid`: 100000000 outputs per row on 64 rows exceed the 4294967295 row-output values a fit can index" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix train = c.train();
    // With `valid_rows` 0 an empty matrix is built but never added to the watched sets.
    const DMatrix valid = two_class_rows(c.valid_rows);
    std::vector<api::EvalSet> evals{{train, "train"}};
    if (c.valid_rows > 0) evals.push_back({valid, "valid"});
    const auto p = params_for(c.path, 2, c.objective);
    // Any buffer sized by the output count would run into the cap.
    std::optional<AddressSpaceCap> cap;
    // The cap is skipped under a sanitizer, so there the test checks only the error text.
    if (!kShadowMemory) cap.emplace(kHeadroom);
    EXPECT_EQ(outcome(api::train(p, train, evals)), c.expected);
  }
}

TEST(HostileInput, RunningOutOfMemoryIsASyncError) {
  if (kShadowMemory) {
    GTEST_SKIP() << "the address-space cap that makes allocations fail would stop the "
                    "sanitizer's own shadow memory first";
  }
  struct Case {
    const char* name;
    Path path;
    learning::Objective objective;
    DMatrix (*train)();
    const char* expected;
  };
  const Case cases[] = {
      // One row admits every class a u32 counts, but the per-class buffers need tens of GiB.
      {"every class on one row", Path::Hist, O::Softmax{4294967295u},
       [] { return two_class_rows(1); }, R"(Sync("out of memory: boosting iteration 0"))"},
      {"every class on one row, linear weights", Path::CoordDescent, O::Softmax{4294967295u},
       [] { return two_class_rows(1); }, R"(Sync("out of memory: boosting iteration 0"))"},
      {"a linear weight per column of the widest matrix", Path::CoordDescent, O::BinaryLogistic{},
       [] { return *DMatrix::from_dense({}, 0, 4294967295u, fixtures::kMissing); },
       R"(Sync("out of memory: building the learner"))"},
  };
  // The small two-class matrix with default parameters is trained before and after each cap.
  const DMatrix small = two_class_rows(32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix train = c.train();
    const auto p = params_for(c.path, 2, c.objective);
    // The fit's workers exist before the cap, as in a process that has trained before.
    ASSERT_TRUE(fixtures::Succeeds(train_alone(params_for(c.path, 1), small)));
    {
      // The cap ends with this block, so the fit that follows runs under the normal limit.
      AddressSpaceCap cap(kHeadroom);
      EXPECT_EQ(outcome(train_alone(p, train)), c.expected);
    }
    // Nothing is left half-done: the next fit runs.
    EXPECT_TRUE(fixtures::Succeeds(train_alone(params_for(c.path, 2), small)));
  }
}

// Shapes 0 × 3, 0 × 0 and 8 × 0 run on all six paths with four objectives; each must complete
// every round with identical cached and predicted metrics.
TEST(HostileInput, EmptyMatricesTrainOnEveryPath) {
  struct Shape {
    uint64_t rows, cols;
  };
  struct Case {
    const char* name;
    learning::Objective objective;
    uint64_t groups;
    uint64_t label_modulus;  // labels r % modulus, or r + 1 when 0
    std::optional<float> base_score;
  };
  const Case cases[] = {
      {"binary:logistic", O::BinaryLogistic{}, 1, 2, std::nullopt},
      {"multi:softmax", O::Softmax{3}, 3, 3, std::nullopt},
      {"rank:pairwise", O::RankPairwise{}, 1, 3, std::nullopt},
      // Without rows the estimate has no positive time to start from.
      {"survival:aft", O::Aft{AftDistribution::Normal, 1.0f}, 1, 0, 1.0f},
  };
  constexpr Path kPaths[] = {Path::Hist, Path::Approx,       Path::Exact,
                             Path::Dart, Path::CoordDescent, Path::Shotgun};
  constexpr uint32_t kRounds = 3;
  for (const Shape shape : {Shape{0, 3}, Shape{0, 0}, Shape{8, 0}}) {
    SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.cols);
    for (const Path path : kPaths) {
      SCOPED_TRACE(path_name(path));
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> values(shape.rows * shape.cols, 1.0f);
        DMatrix m = *DMatrix::from_dense(values, shape.rows, shape.cols, fixtures::kMissing);
        std::vector<float> labels(shape.rows);
        for (uint64_t r = 0; r < shape.rows; ++r) {
          labels[r] = static_cast<float>(c.label_modulus == 0 ? r + 1 : r % c.label_modulus);
        }
        ASSERT_TRUE(m.set_labels(labels));
        // Bounds are set for every case, though only the survival objective reads them.
        ASSERT_TRUE(m.set_label_bounds(labels, labels));
        auto p = params_for(path, kRounds, c.objective);
        p.booster_parameters.learning.base_score = c.base_score;
        // A deep copy is watched beside the training matrix, so each round has a cached entry and
        // a predicted entry.
        const DMatrix copy = m.clone();
        const std::vector<api::EvalSet> evals{{m, "train"}, {copy, "copy"}};
        auto result = api::train(p, m, evals);
        ASSERT_TRUE(fixtures::Succeeds(result));
        // Every round is counted as an iteration even with no rows or no columns.
        EXPECT_EQ(result->learner.booster.iterations(), kRounds);
        ASSERT_EQ(result->history.size(), kRounds);
        for (const auto& row : result->history) {
          ASSERT_EQ(row.size(), 2u);
          // Cached and predicted margins of the same rows agree.
          fixtures::expect_value(row[1].second, row[0].second, 1e-6);
        }
        const std::vector<float>& margins = result->learner.train_predictions;
        // Rows × outputs per row, so an empty matrix gives no margins at all.
        ASSERT_EQ(margins.size(), shape.rows * c.groups);
        // No column tells the rows apart.
        for (size_t i = c.groups; i < margins.size(); ++i) {
          // Each margin equals the margin for the same output in row 0; with 8 rows of softmax,
          // index 7 is compared with index 7 % 3 = 1.
          EXPECT_EQ(margins[i], margins[i % c.groups]);
        }
      }
    }
  }
}

TEST(HostileInput, AnEmptyEvaluationSetIsPredictedOnEveryPath) {
  // Dart and shotgun are left out.
  constexpr Path kPaths[] = {Path::Hist, Path::Approx, Path::Exact, Path::CoordDescent};
  for (const Path path : kPaths) {
    SCOPED_TRACE(path_name(path));
    const DMatrix train = make_problem(Labels::ThreeClass, 64, 3);
    const DMatrix empty = *DMatrix::from_dense({}, 0, 3, fixtures::kMissing);
    // Softprob with 3 classes on 64 training rows, watched together with a set of 0 rows and 3
    // columns.
    const auto p = params_for(path, 2, O::Softprob{3});
    const std::vector<api::EvalSet> evals{{train, "train"}, {empty, "empty"}};
    auto result = api::train(p, train, evals);
    ASSERT_TRUE(fixtures::Succeeds(result));
    ASSERT_EQ(result->history.size(), 2u);
    // Each of the two rounds has one entry per watched set, the empty set included.
    for (const auto& row : result->history) EXPECT_EQ(row.size(), 2u);
  }
}

}  // namespace
}  // namespace kestrum
