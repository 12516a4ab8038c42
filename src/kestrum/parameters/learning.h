// The learning-task selectors: `learning::Objective` (the objective with its own parameters) and
// `EvalMetric` (a metric with its argument), with their texts, checks and the metric-name parser.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum/error.h"

namespace kestrum {

// Log-time distribution of the accelerated-failure-time objective and metric.
enum class AftDistribution : uint8_t { Normal, Logistic, Extreme };

// How the ranking objective forms pairs within a query group.
enum class LambdarankPairing : uint8_t { Sampled, TopK };

struct RankingParameters {
  LambdarankPairing lambdarank_pairing{};
  std::optional<uint32_t> lambdarank_num_pair_per_sample;  // absent: 1 sampled, 32 top-k
  double lambdarank_bias_norm{};
  bool lambdarank_debias{};
  bool lambdarank_normalize{};
  bool lambdarank_score_gap{};
  bool lambdarank_exp_gain{};
};

namespace learning {

class Objective {
 public:
  struct SquaredError {};
  struct SquaredLogError {};
  struct RegLogistic {};
  struct PseudoHuberError {
    float huber_slope{};
  };
  struct AbsoluteError {};
  struct QuantileError {
    std::vector<float> quantile_alpha;
  };
  struct ExpectileError {
    std::vector<float> expectile_alpha;
  };
  struct Gamma {};
  struct Tweedie {
    float tweedie_variance_power{};
  };
  struct Linear {};
  struct Poisson {
    float max_delta_step{};
  };
  struct Cox {};
  struct Aft {
    AftDistribution aft_loss_distribution{};
    float aft_loss_distribution_scale{};
  };
  struct BinaryLogistic {};
  struct LogitRaw {};
  struct Hinge {};
  struct Softmax {
    uint32_t num_class{};
  };
  struct Softprob {
    uint32_t num_class{};
  };
  struct RankPairwise {
    RankingParameters ranking;
  };
  struct RankNdcg {
    RankingParameters ranking;
  };
  struct RankMap {
    RankingParameters ranking;
  };

  // Alternatives in code order: `value.index()` is the selector's code.
  using Variant = std::variant<SquaredError, SquaredLogError, RegLogistic, PseudoHuberError,
                               AbsoluteError, QuantileError, ExpectileError, Gamma, Tweedie, Linear,
                               Poisson, Cox, Aft, BinaryLogistic, LogitRaw, Hinge, Softmax,
                               Softprob, RankPairwise, RankNdcg, RankMap>;

  Objective() = default;  // reg:squarederror
  template <class T>
  requires std::is_constructible_v<Variant, T&&> Objective(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit

  // The configuration text, e.g. "reg:squarederror", "rank:map".
  std::string_view text() const;
  // Success or the first InvalidParameter of the alternative's own parameters.
  Status validate() const;

  Variant value;
};

}  // namespace learning

// A quantile or expectile list: non-empty, each value finite and in [0, 1], ascending.
Status validate_alpha_list(std::string_view name, std::span<const float> values);

class EvalMetric {
 public:
  struct Rmse {};
  struct Rmsle {};
  struct Mae {};
  struct Mape {};
  struct Mphe {};
  struct LogLoss {};
  struct ErrorRate {};  // "error"
  struct ErrorAt {      // "error@t"
    float threshold{};
  };
  struct MultiError {};    // "merror"
  struct MultiLogLoss {};  // "mlogloss"
  struct Auc {};
  struct AucPr {};
  struct Pre {
    std::optional<uint32_t> cut;
  };
  struct Ndcg {
    std::optional<uint32_t> cut;
    bool minus{};
  };
  struct Map {
    std::optional<uint32_t> cut;
    bool minus{};
  };
  struct PoissonNLogLik {};
  struct GammaNLogLik {};
  struct CoxNLogLik {};
  struct GammaDeviance {};
  struct TweedieNLogLik {
    float rho{};
  };
  struct AftNLogLik {};
  struct IntervalRegressionAccuracy {};
  struct Quantile {};
  struct Expectile {};
  struct Ams {
    float ratio{};
  };
  struct Custom {  // a metric the library does not implement; never produced by parsing
    std::string name;
  };

  // Alternatives in code order: `value.index()` is the selector's code.
  using Variant = std::variant<Rmse, Rmsle, Mae, Mape, Mphe, LogLoss, ErrorRate, ErrorAt,
                               MultiError, MultiLogLoss, Auc, AucPr, Pre, Ndcg, Map, PoissonNLogLik,
                               GammaNLogLik, CoxNLogLik, GammaDeviance, TweedieNLogLik, AftNLogLik,
                               IntervalRegressionAccuracy, Quantile, Expectile, Ams, Custom>;

  EvalMetric() = default;  // rmse
  template <class T>
  requires std::is_constructible_v<Variant, T&&> EvalMetric(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit

  // Parses a metric text such as "ndcg@5-" into a validated selector; ParseParameter or
  // InvalidParameter (both named "eval_metric") on failure.
  static Result<EvalMetric> from_str(std::string_view text);
  // Success or an InvalidParameter named "eval_metric".
  Status validate() const;
  // The printed form, which is also the configuration text: "error@0.7", "ndcg@5-".
  std::string to_string() const;

  Variant value;
};

}  // namespace kestrum

template <>
struct fmt::formatter<kestrum::EvalMetric> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const kestrum::EvalMetric& metric, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(metric.to_string(), ctx);
  }
};
