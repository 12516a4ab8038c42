// The training call in its fixed order: validation and refusals, objective and metrics,
// context, warnings, learner, continuation, early stopping, then the boosting loop. Everything
// here runs on the calling thread; the booster and growers start the parallel work.
#include "kestrum/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <variant>

#include "kestrum/algorithm.h"
#include "kestrum/api_eval_prediction.h"
#include "kestrum/early_stopping.h"
#include "kestrum/eval_margins.h"
#include "kestrum/gbm/gbtree.h"
#include "kestrum/linear/gblinear.h"
#include "kestrum/metric/metric.h"
#include "kestrum/objective/objective.h"
#include "kestrum/stderr_sink.h"
#include "kestrum/threading.h"
#include "kestrum/tree/param.h"
#include "kestrum/warnings.h"

namespace kestrum::api {
namespace {

bool has_categorical(const DMatrix& matrix) {
  const auto& types = matrix.info.feature_types;
  return std::find(types.begin(), types.end(), FeatureType::Categorical) != types.end();
}

// The refusals that only a tree pipeline has, in check order.
Status check_tree_pipeline(const TreeBoosterParameters& tree, const Device& device,
                           const DMatrix& dtrain) {
  auto resolved = tree.resolved_updaters(device);
  if (!resolved) return fail(std::move(resolved).error());
  const std::vector<TreeUpdaterName>& pipeline = *resolved;
  for (const TreeUpdaterName name : pipeline) {
    if (name == TreeUpdaterName::GrowQuantileHistmakerSycl ||
        name == TreeUpdaterName::GrowGpuHist || name == TreeUpdaterName::GrowGpuApprox) {
      return fail(Error::invalid(
          "updater", fmt::format("the `{}` updater is not implemented on this device", name)));
    }
  }
  const bool exact = contains(pipeline, TreeUpdaterName::GrowColmaker);
  if (exact && tree.max_depth == 0) {
    return fail(Error::invalid("max_depth",
                               "the `exact` tree method grows level by level and cannot run with "
                               "an unlimited depth; set max_depth"));
  }
  const bool categorical = has_categorical(dtrain);
  if (tree.multi_strategy == MultiStrategy::MultiOutputTree) {
    if (pipeline != std::vector{TreeUpdaterName::GrowQuantileHistmaker}) {
      return fail(Error::invalid("multi_strategy",
                                 "`multi_output_tree` is implemented for the `hist` tree method "
                                 "only; use `tree_method=hist` with the default updater pipeline"));
    }
    if (categorical) {
      return fail(Error::invalid("multi_strategy",
                                 "`multi_output_tree` has no categorical split; one-hot encode "
                                 "the categories, or use `one_output_per_tree`"));
    }
  }
  if (categorical && exact) {
    return fail(Error::invalid("tree_method",
                               "the `exact` tree method has no categorical split; use `hist` or "
                               "`approx`, or one-hot encode the categories yourself"));
  }
  return check_feature_constraints(tree, dtrain.num_col());
}

Result<std::vector<std::unique_ptr<Metric>>> create_metrics(const Objective& objective,
                                                            const BoosterParameters& params) {
  std::vector<std::unique_ptr<Metric>> metrics;
  const auto& selectors = params.learning.eval_metric;
  if (!selectors.empty()) {
    for (const EvalMetric& selector : selectors) {
      auto metric = objective.make_metric(selector);
      if (!metric) return fail(std::move(metric).error());
      metrics.push_back(std::move(*metric));
    }
    return metrics;
  }
  if (params.no_default_metric) return metrics;
  auto selector = EvalMetric::from_str(objective.default_metric());
  if (!selector) return fail(std::move(selector).error());
  auto metric = objective.make_metric(*selector);
  if (!metric) return fail(std::move(metric).error());
  metrics.push_back(std::move(*metric));
  return metrics;
}

void print_warnings(const BoosterParameters& params, const DMatrix& dtrain) {
  if (!params.print_warnings) return;
  for (const std::string& text : warnings(params)) {
    write_stderr(fmt::format("[kestrum] WARNING: {}\n", text));
  }
  if (!params.report_unused_parameters) return;
  for (const std::string_view key :
       unused_parameters(params, params.booster.tree_parameters(), has_categorical(dtrain))) {
    write_stderr(fmt::format(
        "[kestrum] WARNING: parameter `{}` was set but nothing in this fit consumed it\n", key));
  }
}

Result<Learner> build_learner(const BoosterParameters& params, Context ctx,
                              std::unique_ptr<Objective> objective,
                              std::vector<std::unique_ptr<Metric>> metrics, const DMatrix& dtrain) {
  const auto base_score = params.learning.base_score;
  const TreeBoosterParameters* tree = params.booster.tree_parameters();
  std::optional<Learner> learner;
  if (tree == nullptr) {
    const auto& linear = std::get<BoosterKind::GbLinear>(params.booster.value).linear;
    learner.emplace(Learner::with_booster(
        std::move(ctx), std::move(objective), std::move(metrics),
        Booster(std::make_unique<GBLinear>(linear, dtrain.num_col())), base_score));
  } else {
    auto param = train_param(*tree, params.device);
    if (!param) return fail(std::move(param).error());
    learner.emplace(Learner::create(std::move(ctx), std::move(objective), std::move(metrics),
                                    dtrain.num_col(), std::move(*param), base_score));
  }
  learner->estimate_base_score = params.estimate_base_score;
  if (const auto* dart = std::get_if<BoosterKind::Dart>(&params.booster.value)) {
    learner->booster.tree()->set_dart(
        DartSettings{.rate_drop = dart->dart.rate_drop,
                     .skip_drop = dart->dart.skip_drop,
                     .eta = dart->tree.eta,
                     .weighted = dart->dart.drop_sampling == DropSampling::Weighted,
                     .forest = dart->dart.drop_normalization == DropNormalization::Forest,
                     .force_one_drop = dart->dart.force_one_drop});
  }
  return std::move(*learner);
}

std::string format_value(double value) {
  return std::isnan(value) ? std::string("NaN") : fmt::format("{:.5f}", value);
}

void report(uint32_t iteration, const std::vector<std::pair<std::string, double>>& row) {
  std::string line = fmt::format("[{}]", iteration);
  for (const auto& [label, value] : row) {
    line += fmt::format("\t{}:{}", label, format_value(value));
  }
  line += '\n';
  write_stderr(line);
}

bool reports(const VerboseEval& verbose, uint32_t iteration, uint32_t rounds) {
  const auto* every = std::get_if<VerboseEval::Every>(&verbose.value);
  if (every == nullptr || every->period == 0) return false;
  return iteration % every->period == 0 || iteration + 1 == rounds;
}

// Every buffer of one value per row and output (margins, gradient pairs) is at most this long:
// such values are ordered through u32 positions (`order_by_key`, under the metrics' and the
// estimators' sorts) and output groups are stored as u32 (`GBTreeModel::tree_group`).
constexpr uint64_t kMaxRowOutputs = std::numeric_limits<uint32_t>::max();

// The outputs per row of a fit, and the parameter that sets them.
struct OutputCount {
  std::string_view key;
  uint64_t outputs;
};

OutputCount output_count(const learning::Objective& selector, const Objective& objective,
                         const DMatrix& dtrain) {
  using O = learning::Objective;
  const uint64_t outputs = std::max<uint64_t>(objective.num_output_group(dtrain.info), 1);
  const auto& value = selector.value;
  if (std::holds_alternative<O::Softmax>(value) || std::holds_alternative<O::Softprob>(value)) {
    return {"num_class", outputs};
  }
  if (std::holds_alternative<O::QuantileError>(value)) return {"quantile_alpha", outputs};
  if (std::holds_alternative<O::ExpectileError>(value)) return {"expectile_alpha", outputs};
  return {"num_target", outputs};
}

// Refused before anything is sized by it: the outputs of a fit on a matrix of `rows` rows,
// the training matrix or the evaluation set `set_name`.
Status check_output_count(const OutputCount& count, uint64_t rows,
                          std::optional<std::string_view> set_name) {
  const auto where = [&] {
    return set_name ? fmt::format("evaluation set `{}`: ", *set_name) : std::string();
  };
  if (count.outputs > kMaxRowOutputs) {
    return fail(Error::invalid(
        count.key, fmt::format("{}{} outputs per row exceed the {} outputs a fit can index",
                               where(), count.outputs, kMaxRowOutputs)));
  }
  if (rows > kMaxRowOutputs / count.outputs) {
    return fail(Error::invalid(
        count.key,
        fmt::format(
            "{}{} outputs per row on {} rows exceed the {} row-output values a fit can index",
            where(), count.outputs, rows, kMaxRowOutputs)));
  }
  return {};
}

// Evaluation matrices are only read through predictions and metrics: predictions need the
// training matrix's columns and room for the outputs, metrics (when there is one) the side
// information. The training matrix's own side information is checked by the first iteration.
Status check_eval_sets(std::span<const EvalSet> evals, const DMatrix& dtrain,
                       const OutputCount& count, bool has_metrics, WeightCount weights) {
  for (const EvalSet& set : evals) {
    if (&set.matrix == &dtrain) continue;
    if (set.matrix.num_col() != dtrain.num_col()) {
      return fail(Error::invalid(
          "evals", fmt::format("evaluation set `{}` has {} features; the training matrix has {}",
                               set.name, set.matrix.num_col(), dtrain.num_col())));
    }
    KESTRUM_TRY(check_output_count(count, set.matrix.num_row(), set.name));
    if (has_metrics) KESTRUM_TRY(set.matrix.info.check(weights));
  }
  return {};
}

}  // namespace

Status check_feature_constraints(const TreeBoosterParameters& tree, uint64_t num_col) {
  if (tree.monotone_constraints.size() > num_col) {
    return fail(Error::invalid("monotone_constraints",
                               fmt::format("{} constraints given for a matrix with {} features",
                                           tree.monotone_constraints.size(), num_col)));
  }
  if (!tree.interaction_constraints) return {};
  for (const auto& group : *tree.interaction_constraints) {
    for (const uint32_t index : group) {
      if (index >= num_col) {
        return fail(Error::invalid(
            "interaction_constraints",
            fmt::format("feature index {} is out of range for a matrix with {} features", index,
                        num_col)));
      }
    }
  }
  return {};
}

namespace {

// What the call was doing, for the out-of-memory error; no step before the learner is built.
struct Progress {
  const char* step = nullptr;
  std::optional<uint32_t> iteration;
};

Error out_of_memory(const Progress& progress, const std::exception& e) {
  std::string doing = e.what();
  if (progress.step != nullptr) {
    doing = progress.iteration ? fmt::format("{} {}", progress.step, *progress.iteration)
                               : std::string(progress.step);
  }
  return errors::Sync{fmt::format("out of memory: {}", doing)};
}

// The evaluation sets other than the training matrix, whose margins are kept across rounds.
std::vector<const DMatrix*> watched_matrices(std::span<const EvalSet> evals,
                                             const DMatrix& dtrain) {
  std::vector<const DMatrix*> watched;
  for (const EvalSet& set : evals) {
    if (&set.matrix != &dtrain) watched.push_back(&set.matrix);
  }
  return watched;
}

// The refusals before any training work: the record, the device, the tree pipeline.
Status check_parameters(const TrainingParameters& params, const DMatrix& dtrain) {
  KESTRUM_TRY(params.validate());
  const BoosterParameters& bp = params.booster_parameters;
  if (!bp.device.is_cpu()) {
    return fail(Error::invalid(
        "device", fmt::format("training runs on the CPU; got device `{}`", bp.device)));
  }
  const TreeBoosterParameters* tree = bp.booster.tree_parameters();
  if (tree != nullptr) KESTRUM_TRY(check_tree_pipeline(*tree, bp.device, dtrain));
  return {};
}

// A fit ready for its first round: the learner, with the earlier model taken over, and the
// early-stopping state when it is set.
struct Fit {
  Learner learner;
  std::optional<EarlyStopping> stopping;
};

Result<Fit> build_fit(const TrainingParameters& params, const DMatrix& dtrain,
                      std::span<const EvalSet> evals, const TrainResult* previous,
                      Progress& progress) {
  const BoosterParameters& bp = params.booster_parameters;
  auto objective = objective::create(bp.learning.objective, bp.learning.scale_pos_weight);
  if (!objective) return fail(std::move(objective).error());
  auto metrics = create_metrics(**objective, bp);
  if (!metrics) return fail(std::move(metrics).error());
  const OutputCount outputs = output_count(bp.learning.objective, **objective, dtrain);
  KESTRUM_TRY(check_output_count(outputs, dtrain.num_row(), std::nullopt));
  KESTRUM_TRY(
      check_eval_sets(evals, dtrain, outputs, !metrics->empty(), (*objective)->weight_count()));
  std::vector<std::string> metric_names;
  for (const auto& metric : *metrics) metric_names.emplace_back(metric->name());

  Context ctx(bp.seed, bp.nthread, bp.reseed_each_iteration);
  print_warnings(bp, dtrain);

  progress.step = "building the learner";
  auto learner =
      build_learner(bp, std::move(ctx), std::move(*objective), std::move(*metrics), dtrain);
  if (!learner) return fail(std::move(learner).error());
  if (previous != nullptr) KESTRUM_TRY(learner->continue_from(previous->learner));
  const TreeBoosterParameters* tree = bp.booster.tree_parameters();
  if (tree != nullptr && tree->process_type == ProcessType::Update &&
      learner->booster.num_trees() == 0) {
    return fail(Error::invalid("process_type",
                               "`update` revisits the trees an existing model holds; pass one to "
                               "`api::train_from`, or use `process_type=default` to grow new "
                               "trees"));
  }
  std::optional<EarlyStopping> stopping;
  if (params.early_stopping_rounds) {
    auto created = EarlyStopping::create(
        *params.early_stopping_rounds, params.early_stopping_maximize, evals.size(), metric_names);
    if (!created) return fail(std::move(created).error());
    stopping = *created;
  }
  return Fit{.learner = std::move(*learner), .stopping = std::move(stopping)};
}

// One iteration's row: every evaluation set in order, each metric's value under its label.
EvalRow evaluation_row(const Learner& learner, std::span<const EvalSet> evaluated,
                       const DMatrix& dtrain, const EvalMargins& watched) {
  EvalRow row;
  size_t next_watched = 0;
  for (const EvalSet& set : evaluated) {
    const EvalRow values =
        &set.matrix == &dtrain
            ? learner.eval_train(dtrain)
            : learner.eval_preds(watched.margins(next_watched++), set.matrix.info);
    for (const auto& [metric, value] : values) {
      row.emplace_back(fmt::format("{}-{}", set.name, metric), value);
    }
  }
  return row;
}

// The boosting loop: a round, its evaluation, the report line, early stopping.
Result<EvalHistory> run_rounds(const TrainingParameters& params, const DMatrix& dtrain,
                               std::span<const EvalSet> evals, EvalPrediction prediction, Fit& fit,
                               Progress& progress) {
  Learner& learner = fit.learner;
  EvalHistory history;
  // The set-up, the first step of iteration 0, stays on the calling thread: its large buffers
  // come from that thread's allocator arena, which keeps them mapped from one fit to the next.
  if (params.num_boost_round > 0 && !learner.configured) {
    progress = {"boosting iteration", 0};
    KESTRUM_TRY(learner.configure(dtrain));
  }
  EvalMargins watched(watched_matrices(evals, dtrain), prediction);
  // Without a metric every row is empty, and no set needs its margins.
  const std::span<const EvalSet> evaluated = learner.metrics.empty() ? evals.first(0) : evals;
  // The rounds run as one task of the fit's pool: every loop inside them starts on a worker,
  // where the caller would otherwise hand over and be woken several times a round.
  const Status boosted = pool(learner.ctx.threads()).install([&]() -> Status {
    for (uint32_t i = 0; i < params.num_boost_round; ++i) {
      progress = {"boosting iteration", i};
      KESTRUM_TRY(learner.update_one_iter(i, dtrain));
      progress.step = "evaluating iteration";
      if (!evaluated.empty()) watched.update(learner.booster, learner.base_margins);
      EvalRow row = evaluation_row(learner, evaluated, dtrain, watched);
      if (!row.empty() && reports(params.verbose_eval, i, params.num_boost_round)) report(i, row);
      history.push_back(std::move(row));
      if (fit.stopping && fit.stopping->feed(i, history.back())) break;
    }
    return {};
  });
  KESTRUM_TRY(boosted);
  return history;
}

// The learner, freed of the buffers its rounds shared, with the history and the best round.
TrainResult result_of(Fit fit, EvalHistory history) {
  if (GBTree* booster = fit.learner.booster.tree()) booster->end_fit();
  TrainResult result{.best_iteration = std::nullopt,
                     .best_score = std::nullopt,
                     .learner = std::move(fit.learner),
                     .history = std::move(history)};
  if (fit.stopping) {
    result.best_iteration = fit.stopping->best_iteration;
    result.best_score = fit.stopping->best_score;
  }
  return result;
}

Result<TrainResult> run_training(const TrainingParameters& params, const DMatrix& dtrain,
                                 std::span<const EvalSet> evals, const TrainResult* previous,
                                 EvalPrediction prediction, Progress& progress) {
  KESTRUM_TRY(check_parameters(params, dtrain));
  auto fit = build_fit(params, dtrain, evals, previous, progress);
  if (!fit) return fail(std::move(fit).error());
  auto history = run_rounds(params, dtrain, evals, prediction, *fit, progress);
  if (!history) return fail(std::move(history).error());
  return result_of(std::move(*fit), std::move(*history));
}

}  // namespace

Result<TrainResult> train(const TrainingParameters& params, const DMatrix& dtrain,
                          std::span<const EvalSet> evals) {
  return train_from(params, dtrain, evals, nullptr);
}

Result<TrainResult> train_from(const TrainingParameters& params, const DMatrix& dtrain,
                               std::span<const EvalSet> evals, const TrainResult* previous) {
  return train_from(params, dtrain, evals, previous, EvalPrediction::Incremental);
}

// The one place that catches: buffers sized by the caller's input may be more than the
// machine has, and running out of memory is the caller's error, not a broken invariant.
Result<TrainResult> train_from(const TrainingParameters& params, const DMatrix& dtrain,
                               std::span<const EvalSet> evals, const TrainResult* previous,
                               EvalPrediction prediction) {
  Progress progress;
  try {
    return run_training(params, dtrain, evals, previous, prediction, progress);
  } catch (const std::bad_alloc& e) {
    return fail(out_of_memory(progress, e));
  } catch (const std::length_error& e) {
    return fail(out_of_memory(progress, e));
  }
}

}  // namespace kestrum::api
