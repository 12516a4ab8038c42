// LambdaRank: every pair of documents with different labels in a query group gets a logistic
// gradient on its score difference, scaled by the metric change of swapping it, optionally
// divided by the score gap, corrected by learnt position biases and normalised per group.
#include "kestrum/objective/ranking.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/objective/position_bias.h"
#include "kestrum/objective/rank_gradient.h"
#include "kestrum/objective/rank_gradient_plain.h"
#include "kestrum/stats/query_groups.h"

namespace kestrum {
namespace {

// Holds the settings fixed at construction and, across calls, the position-bias state, which each
// gradient call fills and then updates.
class LambdaRank final : public Objective {
 public:
  LambdaRank(const RankingParameters& params, LambdaRankKind kind, RankSchedule schedule)
      : settings_{.kind = kind,
                  .pairing = params.lambdarank_pairing,
                  .num_pair_per_sample = params.lambdarank_num_pair_per_sample,
                  .normalize = params.lambdarank_normalize,
                  .score_gap = params.lambdarank_score_gap,
                  .exp_gain = params.lambdarank_exp_gain},
        bias_norm_(params.lambdarank_bias_norm),
        debias_(params.lambdarank_debias),
        schedule_(schedule) {}

  std::string_view name() const override {
    switch (settings_.kind) {
      case LambdaRankKind::Pairwise:
        return "rank:pairwise";
      case LambdaRankKind::Ndcg:
        return "rank:ndcg";
      case LambdaRankKind::Map:
        return "rank:map";
    }
    // Reached only for a value outside the enum's three kinds.
    fatal("unknown lambda rank kind");
  }

  size_t num_output_group(const MetaInfo&) const override { return 1; }

  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t iteration,
                    std::vector<GradientPair>& out) override;

  void pred_transform(std::vector<float>&) const override {}

  // The initial estimate is a fixed 0.5, whatever the data.
  std::vector<float> init_estimation(const MetaInfo&) override { return {0.5f}; }

  // Top-k pairing names the cut-off, e.g. ndcg@32 when num_pair_per_sample is unset; sampled
  // pairing gives the bare name.
  std::string default_metric() const override {
    const std::string_view base = settings_.kind == LambdaRankKind::Map ? "map" : "ndcg";
    if (settings_.pairing == LambdarankPairing::Sampled) return std::string(base);
    return fmt::format("{}@{}", base, settings_.top_k());
  }

  Status validate_data(const MetaInfo& info) const override;

  // One weight per query group sets the group ratio and factors.
  WeightCount weight_count() const override { return WeightCount::PerRowOrGroup; }

 private:
  void ensure_position_bias(std::span<const std::pair<uint64_t, uint64_t>> groups);

  LambdaRankSettings settings_;
  double bias_norm_;
  bool debias_;
  RankSchedule schedule_;
  // Empty until the first gradient call with debiasing on; never rebuilt afterwards.
  std::optional<PositionBias> position_bias_;
  // Used only under the parallel schedule.
  RankGradient parallel_;
};

void LambdaRank::ensure_position_bias(std::span<const std::pair<uint64_t, uint64_t>> groups) {
  // Built once: later calls keep the first call's k even when group sizes change.
  if (!debias_ || position_bias_) return;
  size_t k = settings_.top_k();
  // Sampled pairing has no top-k, so k is the largest group capped at 32: groups of 5 and 10 give
  // 10, groups of 5 and 50 give 32.
  if (settings_.pairing == LambdarankPairing::Sampled) {
    uint64_t largest = 0;
    for (const auto& [begin, end] : groups) largest = std::max(largest, end - begin);
    k = static_cast<size_t>(std::min<uint64_t>(largest, LambdaRankSettings::kDefaultTopK));
  }
  position_bias_.emplace(k, bias_norm_);
}

void LambdaRank::get_gradient(std::span<const float> margins, const MetaInfo& info,
                              uint32_t iteration, std::vector<GradientPair>& out) {
  out.clear();
  // Empty margins leave out empty and skip the group check and the bias update.
  if (margins.empty()) return;
  out.resize(margins.size());
  const auto groups = info.groups();
  // The gradient pairs have the margins' length, so margins that cover the groups cover them too.
  check_query_groups(groups, margins.size(), info.labels.size(), "objective");
  // Runs before `bias` is taken, so even the first debiased call records its pairs.
  ensure_position_bias(groups);
  // The group ratio is recomputed from the weights on every call.
  const RankInputs in{settings_, margins,   info,
                      groups,    iteration, group_ratio(info, groups.size())};
  PositionBias* bias = position_bias_ ? &*position_bias_ : nullptr;
  if (schedule_ == RankSchedule::Plain) {
    plain_rank_gradient(in, bias, out);
  } else {
    parallel_.run(in, bias, out);
  }
  // Updated once per call, after every group's pairs have been recorded by either schedule.
  if (bias != nullptr) bias->update();
}

Status LambdaRank::validate_data(const MetaInfo& info) const {
  if (info.num_target > 1) {
    return fail(Error::invalid("num_target", "multi-output learning to rank is not supported"));
  }
  KESTRUM_TRY(check_ranking_weights(info));
  // NDCG accepts any label; pairwise and MAP reject the first negative one.
  if (settings_.kind == LambdaRankKind::Ndcg) return {};
  for (const float label : info.labels) {
    if (label < 0.0f) {
      return fail(Error::invalid("objective",
                                 fmt::format("`{}` needs non-negative relevance labels", name())));
    }
  }
  return {};
}

}  // namespace

// The schedule chosen here holds for every gradient call of this objective.
std::unique_ptr<Objective> make_lambda_rank(const RankingParameters& params, LambdaRankKind kind,
                                            RankSchedule schedule) {
  return std::make_unique<LambdaRank>(params, kind, schedule);
}

}  // namespace kestrum
