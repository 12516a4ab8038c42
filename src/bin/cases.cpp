// One function per group keeps each sweep readable next to its data set. Case names print
// floating-point settings by the shortest round-trip rule, so 0.1f reads "0.1".
#include "bin/cases.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

#include "bin/synthetic_data.h"
#include "kestrum/data/cuts.h"
#include "kestrum/data/gradient_index.h"
#include "kestrum/text.h"

namespace kestrum::bench {
namespace {

// A case from a tree record changed by `change`, then given the options' settings.
template <class Change>
Case tree_case(const BenchOptions& options, std::string name, Change&& change) {
  // Starts from a default-constructed tree record, so each case differs from the defaults only by
  // what change sets. The data slot is left as std::nullopt; in this file only with_data fills it.
  TreeBoosterParameters tree;
  change(tree);
  return Case{base_params(tree, options), std::move(name), std::nullopt};
}

// A no-op change gives the unmodified case that several groups list first as their reference.
Case default_case(const BenchOptions& options, std::string name) {
  return tree_case(options, std::move(name), [](TreeBoosterParameters&) {});
}

Group max_bin_group(const BenchOptions& o) {
  Group g{{}, "max_bin"};
  // The lambda captures the loop variable by reference. This works because tree_case calls change
  // before it returns.
  for (const uint32_t v : {16u, 64u, 256u, 512u}) {
    g.cases.push_back(tree_case(o, fmt::format("max_bin={}", v),
                                [&](TreeBoosterParameters& t) { t.max_bin = v; }));
  }
  return g;
}

Group max_depth_group(const BenchOptions& o) {
  Group g{{}, "max_depth"};
  for (const uint32_t v : {4u, 6u, 8u, 10u}) {
    g.cases.push_back(tree_case(o, fmt::format("max_depth={}", v),
                                [&](TreeBoosterParameters& t) { t.max_depth = v; }));
  }
  return g;
}

Group grow_policy_group(const BenchOptions& o) {
  Group g{{}, "grow_policy"};
  // Four cases: each policy with 16 and with 64 leaves. Every case also sets max_depth to 0, so
  // they differ only in policy and max_leaves.
  for (const GrowPolicy policy : {GrowPolicy::Depthwise, GrowPolicy::Lossguide}) {
    for (const uint32_t leaves : {16u, 64u}) {
      g.cases.push_back(tree_case(o, fmt::format("{}/max_leaves={}", policy, leaves),
                                  [&](TreeBoosterParameters& t) {
                                    t.grow_policy = policy;
                                    t.max_leaves = leaves;
                                    t.max_depth = 0;
                                  }));
    }
  }
  return g;
}

Group subsample_group(const BenchOptions& o) {
  Group g{{}, "subsample"};
  g.cases.push_back(default_case(o, "subsample=1.0 (none)"));
  for (const SamplingMethod method : {SamplingMethod::Uniform, SamplingMethod::GradientBased}) {
    for (const float rate : {0.5f, 0.1f}) {
      // Two methods by two rates gives four sampled cases after the unsampled one. num keeps a
      // name such as "subsample=0.1" free of float noise.
      g.cases.push_back(tree_case(o, fmt::format("{}/subsample={}", method, num(rate)),
                                  [&](TreeBoosterParameters& t) {
                                    t.sampling_method = method;
                                    t.subsample = rate;
                                  }));
    }
  }
  return g;
}

Group colsample_group(const BenchOptions& o) {
  using Field = float TreeBoosterParameters::*;
  constexpr std::array<std::pair<std::string_view, Field>, 3> kFields{{
      {"colsample_bytree", &TreeBoosterParameters::colsample_bytree},
      {"colsample_bylevel", &TreeBoosterParameters::colsample_bylevel},
      {"colsample_bynode", &TreeBoosterParameters::colsample_bynode},
  }};
  Group g{{}, "colsample"};
  g.cases.push_back(default_case(o, "no column sampling"));
  // Six cases: each one sets a single field to one fraction and leaves the other two at the
  // record's defaults.
  for (const float fraction : {0.5f, 0.25f}) {
    for (const auto& [label, field] : kFields) {
      g.cases.push_back(tree_case(o, fmt::format("{}={}", label, num(fraction)),
                                  [&](TreeBoosterParameters& t) { t.*field = fraction; }));
    }
  }
  return g;
}

Group num_parallel_tree_group(const BenchOptions& o) {
  Group g{{}, "num_parallel_tree"};
  for (const uint32_t v : {1u, 2u, 4u}) {
    g.cases.push_back(
        tree_case(o, fmt::format("num_parallel_tree={}", v), [&](TreeBoosterParameters& t) {
          t.num_parallel_tree = v;
          // subsample is fixed at 0.5 in all three cases, so only num_parallel_tree varies between
          // them.
          t.subsample = 0.5f;
        }));
  }
  return g;
}

Group constraints_group(const BenchOptions& o) {
  Group g{{}, "constraints"};
  g.cases.push_back(default_case(o, "unconstrained"));
  g.cases.push_back(tree_case(o, "monotone (all features)", [&](TreeBoosterParameters& t) {
    // One Increasing entry per feature, so the list length always equals --features.
    t.monotone_constraints.assign(o.features, MonotoneConstraint::Increasing);
  }));
  g.cases.push_back(tree_case(o, "interaction (2 groups)", [&](TreeBoosterParameters& t) {
    // Features are split by index parity. With 5 features, group 0 is {0, 2, 4} and group 1 is {1,
    // 3}.
    std::vector<std::vector<uint32_t>> parity(2);
    for (uint64_t f = 0; f < o.features; ++f) parity[f % 2].push_back(static_cast<uint32_t>(f));
    t.interaction_constraints = std::move(parity);
  }));
  return g;
}

Group max_cached_hist_node_group(const BenchOptions& o) {
  Group g{{}, "max_cached_hist_node"};
  // The cache limit falls from 65536 to 1, while depth 12 and 512 bins are the same in all four
  // cases, so only the limit changes.
  for (const uint64_t v : {65536u, 64u, 8u, 1u}) {
    g.cases.push_back(
        tree_case(o, fmt::format("max_cached_hist_node={}", v), [&](TreeBoosterParameters& t) {
          t.max_cached_hist_node = v;
          t.max_depth = 12;
          t.max_bin = 512;
        }));
  }
  return g;
}

// A default tree case with the learning task changed by `change` and its own data set.
template <class Change>
Result<Case> task_case(const BenchOptions& o, std::string name, Result<DMatrix> data,
                       Change&& change) {
  // A failed data build returns before any case exists. On success the case owns its data set
  // through with_data, unlike the plain tree groups, whose data slot stays empty.
  if (!data) return fail(std::move(data).error());
  Case c = default_case(o, std::move(name));
  change(c.params.booster_parameters.learning);
  return std::move(c).with_data(std::move(*data));
}

Result<Group> objective_group(const BenchOptions& o) {
  using learning::Objective;
  const std::array<Objective, 8> objectives{
      Objective::SquaredError{},         Objective::AbsoluteError{},
      Objective::PseudoHuberError{1.0f}, Objective::RegLogistic{},
      Objective::Poisson{0.7f},          Objective::Tweedie{1.5f},
      Objective::QuantileError{{0.5f}},  Objective::Cox{},
  };
  Group g{{}, "objective"};
  for (const Objective& objective : objectives) {
    // unit_label_data is called once per objective, so eight separate data sets of rows by
    // features are built. Each case is named by the objective's text.
    auto c = task_case(o, std::string(objective.text()), unit_label_data(o.rows, o.features),
                       [&](LearningTaskParameters& l) { l.objective = objective; });
    if (!c) return fail(std::move(c).error());
    g.cases.push_back(std::move(*c));
  }
  return g;
}

Result<Group> num_class_group(const BenchOptions& o) {
  Group g{{}, "num_class"};
  // For each k, the data set is rebuilt by class_label_data with the same k that Softprob
  // receives.
  for (const uint32_t k : {2u, 4u, 8u}) {
    auto c = task_case(
        o, fmt::format("num_class={}", k), class_label_data(o, k),
        [&](LearningTaskParameters& l) { l.objective = learning::Objective::Softprob{k}; });
    if (!c) return fail(std::move(c).error());
    g.cases.push_back(std::move(*c));
  }
  return g;
}

Result<Group> eval_metric_group(const BenchOptions& o) {
  const std::array<EvalMetric, 6> metrics{
      EvalMetric::Rmse{}, EvalMetric::Mae{},   EvalMetric::LogLoss{},
      EvalMetric::Auc{},  EvalMetric::AucPr{}, EvalMetric::Ndcg{},
  };
  Group g{{}, "eval_metric"};
  for (const EvalMetric& metric : metrics) {
    // eval_metric is replaced by a one-element list, so each case evaluates only its own metric.
    auto c = task_case(o, metric.to_string(), unit_label_data(o.rows, o.features),
                       [&](LearningTaskParameters& l) { l.eval_metric = {metric}; });
    if (!c) return fail(std::move(c).error());
    g.cases.push_back(std::move(*c));
  }
  return g;
}

Group dart_group(const BenchOptions& o) {
  Group g{{}, "dart"};
  g.cases.push_back(default_case(o, "gbtree (no dropout)"));
  for (const float rate : {0.1f, 0.5f}) {
    Case c = default_case(o, fmt::format("dart/rate_drop={}", num(rate)));
    const DartParameters dart{.rate_drop = rate,
                              .skip_drop = 0.0f,
                              .drop_sampling = DropSampling::Uniform,
                              .drop_normalization = DropNormalization::Tree,
                              .force_one_drop = false};
    c.params.booster_parameters.booster = BoosterKind::Dart{TreeBoosterParameters{}, dart};
    g.cases.push_back(std::move(c));
  }
  return g;
}

Result<Group> tree_method_group(const BenchOptions& o) {
  Group g{{}, "tree_method"};
  // Each call builds a case that sets only tree_method, on whatever data the caller attaches, if
  // any.
  const auto method_case = [&](TreeMethod method, std::string name) {
    return tree_case(o, std::move(name), [&](TreeBoosterParameters& t) { t.tree_method = method; });
  };
  for (const TreeMethod method : {TreeMethod::Hist, TreeMethod::Approx, TreeMethod::Exact}) {
    g.cases.push_back(method_case(method, std::string(to_string(method))));
  }
  // Hist and Approx run a second time under RegLogistic, each with its own freshly built
  // unit_label_data set.
  for (const TreeMethod method : {TreeMethod::Hist, TreeMethod::Approx}) {
    auto data = unit_label_data(o.rows, o.features);
    if (!data) return fail(std::move(data).error());
    Case c = method_case(method, fmt::format("{} (varying hessian)", method));
    c.params.booster_parameters.learning.objective = learning::Objective::RegLogistic{};
    g.cases.push_back(std::move(c).with_data(std::move(*data)));
  }
  return g;
}

Result<Group> opt_dense_col_group(const BenchOptions& o) {
  Group g{{}, "opt_dense_col"};
  // Three fractions under the Exact method. Each builds its own sparse_data set, and a failed
  // build ends the group with that error.
  for (const float v : {1.0f, 0.5f, 0.0f}) {
    auto data = sparse_data(o);
    if (!data) return fail(std::move(data).error());
    Case c =
        tree_case(o, fmt::format("exact/opt_dense_col={}", num(v)), [&](TreeBoosterParameters& t) {
          t.tree_method = TreeMethod::Exact;
          t.opt_dense_col = v;
        });
    g.cases.push_back(std::move(c).with_data(std::move(*data)));
  }
  return g;
}

Group gblinear_group(const BenchOptions& o) {
  // Six updater and selector pairs: Shotgun only with Cyclic and Shuffle, CoordDescent with four
  // selectors.
  constexpr std::array<std::pair<LinearUpdater, FeatureSelector>, 6> kLinear{{
      {LinearUpdater::Shotgun, FeatureSelector::Cyclic},
      {LinearUpdater::Shotgun, FeatureSelector::Shuffle},
      {LinearUpdater::CoordDescent, FeatureSelector::Cyclic},
      {LinearUpdater::CoordDescent, FeatureSelector::Random},
      {LinearUpdater::CoordDescent, FeatureSelector::Thrifty},
      {LinearUpdater::CoordDescent, FeatureSelector::Greedy},
  }};
  Group g{{}, "gblinear"};
  g.cases.push_back(default_case(o, "gbtree (reference)"));
  for (const auto& [updater, selector] : kLinear) {
    Case c = default_case(o, fmt::format("gblinear/{}/{}", updater, selector));
    // eta is 0.5 and lambda, alpha, tolerance and feature_limit are all zero in every linear case.
    const LinearBoosterParameters linear{.max_row_perbatch = std::nullopt,
                                         .eta = 0.5f,
                                         .lambda = 0.0f,
                                         .alpha = 0.0f,
                                         .feature_limit = 0,
                                         .tolerance = 0.0f,
                                         .updater = updater,
                                         .feature_selector = selector};
    c.params.booster_parameters.booster = BoosterKind::GbLinear{linear};
    g.cases.push_back(std::move(c));
  }
  return g;
}

Result<Group> categorical_group(const BenchOptions& o, uint32_t n) {
  // Two data sets come from identical calls. The baseline copy has every feature retyped as
  // numerical, so it holds the same values read as numbers, while shared is cloned for each
  // categorical case.
  auto shared = categorical_data(o.rows, o.features, n);
  if (!shared) return fail(std::move(shared).error());
  auto baseline_data = categorical_data(o.rows, o.features, n);
  if (!baseline_data) return fail(std::move(baseline_data).error());
  const std::vector<FeatureType> numerical(o.features, FeatureType::Numerical);
  // A failure to set the types ends the group with that error.
  KESTRUM_TRY(baseline_data->set_feature_types(numerical));

  // max_cat_threshold is written only when a threshold is given, so the other cases keep the
  // record's default.
  const auto categorical_case = [&](std::string name, uint32_t onehot,
                                    std::optional<uint32_t> threshold) {
    return tree_case(o, std::move(name),
                     [&](TreeBoosterParameters& t) {
                       t.max_cat_to_onehot = onehot;
                       if (threshold) t.max_cat_threshold = *threshold;
                     })
        .with_data(shared->clone());
  };
  Group g{{}, "categorical"};
  g.cases.push_back(default_case(o, fmt::format("numeric baseline/{} values", n))
                        .with_data(std::move(*baseline_data)));
  g.cases.push_back(categorical_case(fmt::format("partition/{} cats", n), 1, std::nullopt));
  // With n = 8 the one-hot case sets max_cat_to_onehot to 9, one more than the category count,
  // while every partition case sets it to 1.
  g.cases.push_back(categorical_case(fmt::format("one-hot/{} cats", n), n + 1, std::nullopt));
  for (const uint32_t threshold : {4u, 64u}) {
    g.cases.push_back(
        categorical_case(fmt::format("partition/max_cat_threshold={}", threshold), 1, threshold));
  }
  return g;
}

Result<Group> sparse_threshold_group(const BenchOptions& o) {
  auto graded = graded_sparsity_data(o);
  if (!graded) return fail(std::move(graded).error());
  // Cuts with 256 bins are built once and reused to index the data under each threshold.
  auto cuts = build_cuts(*graded, 256);
  if (!cuts) return fail(std::move(cuts).error());
  Group g{{}, "sparse_threshold"};
  for (const double threshold : {0.0, 0.2, 0.5, 1.0}) {
    // The index only names the case; training bins the data again under the case's settings.
    const GHistIndex index = build_gradient_index_with(*graded, *cuts, threshold);
    // Bytes are converted to mebibytes, so 3145728 bytes prints as 3.0MiB.
    const double mib = static_cast<double>(index.column_size_bytes()) / 1048576.0;
    // With threshold 0.2, 12 sparse columns out of 40, and 3145728 bytes, the name reads "=0.2
    // 12/40 sparse 3.0MiB".
    std::string name = fmt::format("={} {}/{} sparse {:.1f}MiB", num(threshold),
                                   index.sparse_columns(), o.features, mib);
    g.cases.push_back(tree_case(o, std::move(name), [&](TreeBoosterParameters& t) {
                        t.sparse_threshold = threshold;
                      }).with_data(graded->clone()));
  }
  return g;
}

Result<Group> multi_strategy_group(const BenchOptions& o, uint64_t targets) {
  // One multi-target data set is built and cloned for both strategies, so they train on equal
  // data.
  auto shared = multi_target_data(o, targets);
  if (!shared) return fail(std::move(shared).error());
  Group g{{}, "multi_strategy"};
  for (const MultiStrategy strategy :
       {MultiStrategy::OneOutputPerTree, MultiStrategy::MultiOutputTree}) {
    g.cases.push_back(tree_case(o, fmt::format("{}/{} targets", strategy, targets),
                                [&](TreeBoosterParameters& t) { t.multi_strategy = strategy; })
                          .with_data(shared->clone()));
  }
  return g;
}

Group nthread_group(const BenchOptions& o) {
  Group g{{}, "nthread"};
  for (const uint32_t threads : {1u, 2u, 4u, 8u}) {
    Case c = default_case(o, fmt::format("nthread={}", threads));
    // This overrides the --threads value that base_params copied into every case.
    c.params.booster_parameters.nthread = threads;
    g.cases.push_back(std::move(c));
  }
  return g;
}

}  // namespace

// Rvalue-qualified: it consumes the case, as in the chained calls on tree_case results above.
Case Case::with_data(DMatrix matrix) && {
  data = std::move(matrix);
  return std::move(*this);
}

// nthread is copied unchanged from --threads, so 0 is passed through. Warnings are turned off and
// evaluation is silent, so only the driver's own rows are printed.
TrainingParameters base_params(const TreeBoosterParameters& tree, const BenchOptions& options) {
  TrainingParameters params;
  params.booster_parameters.booster = BoosterKind::GbTree{tree};
  params.booster_parameters.nthread = options.threads;
  params.booster_parameters.print_warnings = false;
  params.num_boost_round = options.rounds;
  params.verbose_eval = VerboseEval::Silent{};
  return params;
}

// add unwraps each fallible builder's result. The first builder that fails returns its error
// through KESTRUM_TRY, and the groups already in table are discarded with it.
Result<std::vector<Group>> groups(const BenchOptions& options) {
  std::vector<Group> table;
  const auto add = [&](Result<Group> group) -> Status {
    if (!group) return fail(std::move(group).error());
    table.push_back(std::move(*group));
    return {};
  };
  // Groups that only change parameters cannot fail and are pushed directly. Groups that build
  // their own data go through add.
  table.push_back(max_bin_group(options));
  table.push_back(max_depth_group(options));
  table.push_back(grow_policy_group(options));
  table.push_back(subsample_group(options));
  table.push_back(colsample_group(options));
  table.push_back(num_parallel_tree_group(options));
  table.push_back(constraints_group(options));
  table.push_back(max_cached_hist_node_group(options));
  KESTRUM_TRY(add(objective_group(options)));
  KESTRUM_TRY(add(num_class_group(options)));
  KESTRUM_TRY(add(eval_metric_group(options)));
  table.push_back(dart_group(options));
  KESTRUM_TRY(add(tree_method_group(options)));
  KESTRUM_TRY(add(opt_dense_col_group(options)));
  table.push_back(gblinear_group(options));
  // Categorical runs twice, with 8 and with 64 categories, and multi_strategy with 2 and with 4
  // targets, giving separate groups in table order.
  KESTRUM_TRY(add(categorical_group(options, 8)));
  KESTRUM_TRY(add(categorical_group(options, 64)));
  KESTRUM_TRY(add(sparse_threshold_group(options)));
  KESTRUM_TRY(add(multi_strategy_group(options, 2)));
  KESTRUM_TRY(add(multi_strategy_group(options, 4)));
  table.push_back(nthread_group(options));
  return table;
}

}  // namespace kestrum::bench
