// Texts and checks of the objective and metric selectors, and the metric-name parser. Parsing
// dispatches on a default-built alternative so that each argument shape is read in one place.
#include "kestrum/parameters/learning.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "kestrum/parameters/validate.h"
#include "kestrum/text.h"
#include "kestrum/text_scan.h"

namespace kestrum {
namespace {

// Joins lambdas into one visitor; in the tables below, the exact-type lambdas win over the generic
// `const auto&` fallback, which catches every other alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// ---- objective ----

constexpr std::array<std::string_view, 21> kObjectiveTexts = {
    "reg:squarederror",  "reg:squaredlogerror", "reg:logistic",       "reg:pseudohubererror",
    "reg:absoluteerror", "reg:quantileerror",   "reg:expectileerror", "reg:gamma",
    "reg:tweedie",       "reg:linear",          "count:poisson",      "survival:cox",
    "survival:aft",      "binary:logistic",     "binary:logitraw",    "binary:hinge",
    "multi:softmax",     "multi:softprob",      "rank:pairwise",      "rank:ndcg",
    "rank:map",
};
// Only the count is checked, so text() can index by value.index() without going out of range; the
// order of the texts must match the variant's alternatives.
static_assert(kObjectiveTexts.size() == std::variant_size_v<learning::Objective::Variant>);

// An absent pair count skips its check. The bias norm must be finite and at least 0.
Status validate_ranking(const RankingParameters& p) {
  if (p.lambdarank_num_pair_per_sample) {
    KESTRUM_TRY(validate::ge("lambdarank_num_pair_per_sample", *p.lambdarank_num_pair_per_sample,
                             uint32_t{1}));
  }
  KESTRUM_TRY(validate::finite("lambdarank_bias_norm", p.lambdarank_bias_norm));
  // For example, 0.0 passes, while -0.5 fails with "must be >= 0, got -0.5".
  if (p.lambdarank_bias_norm >= 0.0) return {};
  return fail(Error::invalid("lambdarank_bias_norm", fmt::format("must be >= {}, got {}", num(0.0),
                                                                 num(p.lambdarank_bias_norm))));
}

// Alternatives without parameters, such as SquaredError or Cox, fall through to the generic lambda
// and always pass. The three ranking alternatives share validate_ranking.
const auto kObjectiveChecks = Overloaded{
    [](const learning::Objective::PseudoHuberError& o) {
      return validate::gt("huber_slope", o.huber_slope, 0.0f);
    },
    [](const learning::Objective::QuantileError& o) {
      return validate_alpha_list("quantile_alpha", o.quantile_alpha);
    },
    [](const learning::Objective::ExpectileError& o) {
      return validate_alpha_list("expectile_alpha", o.expectile_alpha);
    },
    [](const learning::Objective::Tweedie& o) {
      return validate::half_open("tweedie_variance_power", o.tweedie_variance_power, 1.0f, 2.0f);
    },
    [](const learning::Objective::Poisson& o) {
      return validate::ge("max_delta_step", o.max_delta_step, 0.0f);
    },
    [](const learning::Objective::Aft& o) {
      // Kept strictly positive because aft_pair in the survival objective divides by this scale.
      return validate::gt("aft_loss_distribution_scale", o.aft_loss_distribution_scale, 0.0f);
    },
    [](const learning::Objective::Softmax& o) {
      return validate::ge("num_class", o.num_class, uint32_t{1});
    },
    [](const learning::Objective::Softprob& o) {
      return validate::ge("num_class", o.num_class, uint32_t{1});
    },
    [](const learning::Objective::RankPairwise& o) { return validate_ranking(o.ranking); },
    [](const learning::Objective::RankNdcg& o) { return validate_ranking(o.ranking); },
    [](const learning::Objective::RankMap& o) { return validate_ranking(o.ranking); },
    [](const auto&) { return Status{}; },
};

// ---- metric texts ----

// Base name of every parsable alternative in code order; `error@t` shares "error" with `error`,
// so a name lookup finds the argument-less one first.
constexpr std::array<std::string_view, 25> kMetricNames = {
    "rmse",
    "rmsle",
    "mae",
    "mape",
    "mphe",
    "logloss",
    "error",
    "error",
    "merror",
    "mlogloss",
    "auc",
    "aucpr",
    "pre",
    "ndcg",
    "map",
    "poisson-nloglik",
    "gamma-nloglik",
    "cox-nloglik",
    "gamma-deviance",
    "tweedie-nloglik",
    "aft-nloglik",
    "interval-regression-accuracy",
    "quantile",
    "expectile",
    "ams",
};
// Custom has no name entry and must be the last alternative, which the second assert checks. Every
// other index therefore maps into kMetricNames, and to_string handles Custom before indexing.
static_assert(kMetricNames.size() + 1 == std::variant_size_v<EvalMetric::Variant>);
static_assert(std::is_same_v<std::variant_alternative_t<kMetricNames.size(), EvalMetric::Variant>,
                             EvalMetric::Custom>);

// An absent cut prints nothing and a cut of 5 prints "@5". In kMetricSuffix, Ndcg{5, minus} gives
// "@5-" and Map with no cut but minus gives "-".
std::string cut_suffix(std::optional<uint32_t> cut) {
  return cut ? fmt::format("@{}", *cut) : std::string();
}

// The part of the printed form after the base name.
const auto kMetricSuffix = Overloaded{
    [](const EvalMetric::ErrorAt& m) { return fmt::format("@{}", num(m.threshold)); },
    [](const EvalMetric::Pre& m) { return cut_suffix(m.cut); },
    [](const EvalMetric::Ndcg& m) { return cut_suffix(m.cut) + (m.minus ? "-" : ""); },
    [](const EvalMetric::Map& m) { return cut_suffix(m.cut) + (m.minus ? "-" : ""); },
    [](const EvalMetric::TweedieNLogLik& m) { return fmt::format("@{}", num(m.rho)); },
    [](const EvalMetric::Ams& m) { return fmt::format("@{}", num(m.ratio)); },
    [](const auto&) { return std::string(); },
};

// ---- metric checks ----

constexpr std::string_view kMetricKey = "eval_metric";

// An absent cut passes and a present one must be at least 1. Parsing already rejects other values,
// so this check matters for selectors built directly.
Status validate_cut(std::optional<uint32_t> cut) {
  if (!cut) return {};
  return validate::ge(kMetricKey, *cut, uint32_t{1});
}

const auto kMetricChecks = Overloaded{
    [](const EvalMetric::ErrorAt& m) {
      return validate::closed(kMetricKey, m.threshold, 0.0f, 1.0f);
    },
    [](const EvalMetric::Pre& m) { return validate_cut(m.cut); },
    [](const EvalMetric::Ndcg& m) { return validate_cut(m.cut); },
    [](const EvalMetric::Map& m) { return validate_cut(m.cut); },
    [](const EvalMetric::TweedieNLogLik& m) {
      return validate::half_open(kMetricKey, m.rho, 1.0f, 2.0f);
    },
    [](const EvalMetric::Ams& m) { return validate::ge(kMetricKey, m.ratio, 0.0f); },
    [](const EvalMetric::Custom& m) -> Status {
      // The empty name is rejected first, then any name that contains whitespace.
      if (m.name.empty()) return fail(Error::invalid(kMetricKey, "custom metric name is empty"));
      if (!contains_white_space(m.name)) return {};
      return fail(Error::invalid(
          kMetricKey, fmt::format("custom metric `{}` must not contain whitespace", m.name)));
    },
    [](const auto&) { return Status{}; },
};

// ---- metric parsing ----

// A default-built alternative by code, so that parsing can dispatch on its type.
EvalMetric::Variant alternative_at(size_t code) {
  // Builds one function pointer per variant index I, each returning that alternative
  // default-constructed, so a runtime code can pick an alternative whose type then drives the
  // visit.
  static constexpr auto kMakers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<EvalMetric::Variant (*)(), sizeof...(I)>{
        +[] { return EvalMetric::Variant(std::in_place_index<I>); }...};
  }
  (std::make_index_sequence<std::variant_size_v<EvalMetric::Variant>>());
  // from_str passes the position found in kMetricNames, which is always below 25, so Custom is
  // never built here.
  return kMakers[code]();
}

// Reads the argument of a matched name into the alternative; failures are parse reasons.
struct ArgumentReader {
  using Read = std::expected<EvalMetric::Variant, std::string>;

  std::string_view name;
  std::optional<std::string_view> argument;
  bool minus;

  Read operator()(EvalMetric::ErrorRate) const {
    if (!argument) return EvalMetric::ErrorRate{};
    return number<EvalMetric::ErrorAt>();
  }
  Read operator()(EvalMetric::TweedieNLogLik) const {
    return required_number<EvalMetric::TweedieNLogLik>();
  }
  Read operator()(EvalMetric::Ams) const { return required_number<EvalMetric::Ams>(); }
  // Pre ignores `minus`, and strip_minus sets it only for ndcg and map anyway.
  Read operator()(EvalMetric::Pre) const { return with_cut(EvalMetric::Pre{}); }
  Read operator()(EvalMetric::Ndcg) const { return with_cut(EvalMetric::Ndcg{{}, minus}); }
  Read operator()(EvalMetric::Map) const { return with_cut(EvalMetric::Map{{}, minus}); }
  // The fallback for alternatives that take no argument, e.g. "rmse@3" fails with "`rmse` takes no
  // argument, got `@3`".
  template <class Plain>
  Read operator()(Plain plain) const {
    if (!argument) return plain;
    return std::unexpected(fmt::format("`{}` takes no argument, got `@{}`", name, *argument));
  }

  template <class M>
  Read required_number() const {
    if (!argument) return std::unexpected(fmt::format("`{}` needs an `@<value>` argument", name));
    return number<M>();
  }
  // Called only with an argument present; "error@abc" fails with "`abc` is not a number".
  template <class M>
  Read number() const {
    const auto value = parse_f32(*argument);
    if (!value) return std::unexpected(fmt::format("`{}` is not a number", *argument));
    return M{*value};
  }
  // "ndcg@5" sets cut 5; a cut that parse_positive_integer rejects, such as "ndcg@0", becomes a
  // parse reason.
  template <class M>
  Read with_cut(M metric) const {
    if (!argument) return metric;
    metric.cut = parse_positive_integer(*argument);
    if (!metric.cut)
      return std::unexpected(fmt::format("`{}` is not a positive integer", *argument));
    return metric;
  }
};

// A trailing "-" is the minus flag only after ndcg and map (with or without a cut).
std::pair<std::string_view, bool> strip_minus(std::string_view s) {
  // "ndcg@5-" gives {"ndcg@5", true} and "map-" gives {"map", true}. "rmse-" is returned whole, so
  // its lookup later fails as an unknown metric.
  if (!s.ends_with('-')) return {s, false};
  const std::string_view t = s.substr(0, s.size() - 1);
  const std::string_view name = t.substr(0, t.find('@'));
  if (name == "ndcg" || name == "map") return {t, true};
  return {s, false};
}

}  // namespace

std::string_view learning::Objective::text() const { return kObjectiveTexts[value.index()]; }

Status learning::Objective::validate() const { return std::visit(kObjectiveChecks, value); }

// Checks run in order: empty list, then each value's range, then ordering. is_sorted accepts
// repeats, so [0.5, 0.5] passes.
Status validate_alpha_list(std::string_view name, std::span<const float> values) {
  if (values.empty()) return fail(Error::invalid(name, "at least one value is required"));
  for (float v : values) KESTRUM_TRY(validate::closed(name, v, 0.0f, 1.0f));
  if (std::ranges::is_sorted(values)) return {};
  return fail(Error::invalid(name, "values must be sorted in ascending order"));
}

Status EvalMetric::validate() const { return std::visit(kMetricChecks, value); }

std::string EvalMetric::to_string() const {
  if (const auto* custom = std::get_if<Custom>(&value)) return custom->name;
  return std::string(kMetricNames[value.index()]) + std::visit(kMetricSuffix, value);
}

Result<EvalMetric> EvalMetric::from_str(std::string_view s) {
  // Every parse failure reports the full original text, including any trailing "-".
  const auto parse_error = [s](std::string reason) {
    return fail(Error::parse(kMetricKey, std::string(s), std::move(reason)));
  };
  const auto [text, minus] = strip_minus(s);
  // Without '@', `at` is npos and substr keeps the whole text as the name.
  const size_t at = text.find('@');
  const std::string_view name = text.substr(0, at);
  const auto found = std::ranges::find(kMetricNames, name);
  if (found == kMetricNames.end()) {
    return parse_error(
        fmt::format("unknown metric `{}`; use EvalMetric::Custom for plugin metrics", name));
  }
  // "pre@" yields an empty argument, not nullopt, so it is still read as an argument.
  const std::optional<std::string_view> argument =
      at == std::string_view::npos ? std::nullopt : std::optional(text.substr(at + 1));
  const ArgumentReader reader{name, argument, minus};
  // find returns the first match, so "error" always starts as ErrorRate, which turns into ErrorAt
  // when an argument is present. Trace: "ndcg@5-" becomes name "ndcg" at index 13 with argument
  // "5", and with_cut returns Ndcg{5, true}.
  auto read = std::visit(reader, alternative_at(static_cast<size_t>(found - kMetricNames.begin())));
  if (!read) return parse_error(std::move(read).error());
  EvalMetric metric(std::move(*read));
  KESTRUM_TRY(metric.validate());
  return metric;
}

}  // namespace kestrum
