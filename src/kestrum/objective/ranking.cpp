// LambdaRank: every pair of documents with different labels in a query group gets a logistic
// gradient on its score difference, scaled by the metric change of swapping it, optionally
// divided by the score gap, corrected by learnt position biases and normalised per group.
#include "kestrum/objective/ranking.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/objective/position_bias.h"
#include "kestrum/objective/rank_delta.h"
#include "kestrum/objective/rank_pairing.h"
#include "kestrum/stats/query_groups.h"
#include "kestrum/stats/rank_gain.h"
#include "kestrum/stats/rank_order.h"

namespace kestrum {
namespace {

constexpr uint32_t kDefaultTopK = 32;

// One query group during a gradient call. Documents are the group's rows (0 = its first row);
// rank position r holds document order[r].
struct GroupView {
  std::span<const uint32_t> order;
  std::span<const float> ranked;  // labels by rank position
  std::span<const float> scores;  // predictions by document
  std::span<GradientPair> out;    // gradient pairs by document
  bool scores_differ;             // best and worst prediction differ (NaN included)
};

// Buffers reused from group to group within one gradient call.
struct Scratch {
  std::vector<uint32_t> order;  // every group's rank order, at the group's rows
  std::vector<float> ranked;
  std::vector<float> sorted_labels;
  std::vector<uint32_t> by_label;
  MapStats map;
};

class LambdaRank final : public Objective {
 public:
  LambdaRank(const RankingParameters& params, LambdaRankKind kind)
      : num_pair_per_sample_(params.lambdarank_num_pair_per_sample),
        bias_norm_(params.lambdarank_bias_norm),
        pairing_(params.lambdarank_pairing),
        debias_(params.lambdarank_debias),
        normalize_(params.lambdarank_normalize),
        score_gap_(params.lambdarank_score_gap),
        exp_gain_(params.lambdarank_exp_gain),
        kind_(kind) {}

  std::string_view name() const override {
    switch (kind_) {
      case LambdaRankKind::Pairwise:
        return "rank:pairwise";
      case LambdaRankKind::Ndcg:
        return "rank:ndcg";
      case LambdaRankKind::Map:
        return "rank:map";
    }
    fatal("unknown lambda rank kind");
  }

  size_t num_output_group(const MetaInfo&) const override { return 1; }

  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t iteration,
                    std::vector<GradientPair>& out) override;

  void pred_transform(std::vector<float>&) const override {}

  std::vector<float> init_estimation(const MetaInfo&) override { return {0.5f}; }

  std::string default_metric() const override {
    const std::string_view base = kind_ == LambdaRankKind::Map ? "map" : "ndcg";
    if (pairing_ == LambdarankPairing::Sampled) return std::string(base);
    return fmt::format("{}@{}", base, top_k());
  }

  Status validate_data(const MetaInfo& info) const override;

 private:
  uint32_t top_k() const { return num_pair_per_sample_.value_or(kDefaultTopK); }
  uint32_t rounds() const { return num_pair_per_sample_.value_or(1); }

  static void rank_groups(std::span<const float> margins,
                          std::span<const std::pair<uint64_t, uint64_t>> groups,
                          std::vector<uint32_t>& order);
  void ensure_position_bias(std::span<const std::pair<uint64_t, uint64_t>> groups);
  // Adds the gradients of every pair of the group and gives its lambda sum.
  double add_pairs(const GroupView& group, uint32_t group_index, uint32_t iteration,
                   Scratch& scratch);
  void add_pair(const GroupView& group, double inv_idcg, const MapStats& map, uint32_t a,
                uint32_t b, double& lambda_sum);
  double delta(const GroupView& group, double inv_idcg, const MapStats& map, uint32_t a, uint32_t b,
               uint32_t h, uint32_t l) const;
  double normalisation(double lambda_sum) const;

  std::optional<PositionBias> position_bias_;
  std::optional<uint32_t> num_pair_per_sample_;
  double bias_norm_;
  LambdarankPairing pairing_;
  bool debias_;
  bool normalize_;
  bool score_gap_;
  bool exp_gain_;
  LambdaRankKind kind_;
};

void LambdaRank::rank_groups(std::span<const float> margins,
                             std::span<const std::pair<uint64_t, uint64_t>> groups,
                             std::vector<uint32_t>& order) {
  uint64_t rows = 0;
  for (const auto& [begin, end] : groups) rows = std::max(rows, end);
  order.resize(rows);
  for (const auto& [begin, end] : groups) {
    by_descending_score(margins.subspan(begin, end - begin),
                        std::span(order).subspan(begin, end - begin));
  }
}

void LambdaRank::ensure_position_bias(std::span<const std::pair<uint64_t, uint64_t>> groups) {
  if (!debias_ || position_bias_) return;
  size_t k = top_k();
  if (pairing_ == LambdarankPairing::Sampled) {
    uint64_t largest = 0;
    for (const auto& [begin, end] : groups) largest = std::max(largest, end - begin);
    k = static_cast<size_t>(std::min<uint64_t>(largest, kDefaultTopK));
  }
  position_bias_.emplace(k, bias_norm_);
}

void LambdaRank::get_gradient(std::span<const float> margins, const MetaInfo& info,
                              uint32_t iteration, std::vector<GradientPair>& out) {
  out.clear();
  if (margins.empty()) return;
  out.resize(margins.size());
  const auto groups = info.groups();
  // The gradient pairs have the margins' length, so margins that cover the groups cover them too.
  check_query_groups(groups, margins.size(), info.labels.size(), "objective");
  Scratch scratch;
  rank_groups(margins, groups, scratch.order);
  ensure_position_bias(groups);

  const double num_groups = static_cast<double>(groups.size());
  const bool group_weights = info.weights && info.weights->size() == groups.size();
  double weight_total = num_groups;
  if (group_weights) {
    weight_total = 0.0;
    for (const float w : *info.weights) weight_total += w;
  }
  const double ratio = weight_total > 0.0 ? num_groups / weight_total : 1.0;

  for (size_t g = 0; g < groups.size(); ++g) {
    const auto [begin, end] = groups[g];
    const size_t s = end - begin;
    if (s <= 1) continue;
    const std::span<const uint32_t> order = std::span(scratch.order).subspan(begin, s);
    const std::span<const float> labels = std::span(info.labels).subspan(begin, s);
    scratch.ranked.resize(s);
    for (size_t r = 0; r < s; ++r) scratch.ranked[r] = labels[order[r]];
    const std::span<const float> scores = margins.subspan(begin, s);
    const GroupView group{order, scratch.ranked, scores, std::span(out).subspan(begin, s),
                          !(scores[order[0]] == scores[order[s - 1]])};

    const double lambda_sum = add_pairs(group, static_cast<uint32_t>(g), iteration, scratch);

    float factor = static_cast<float>(normalisation(lambda_sum) * ratio);
    if (group_weights) factor *= (*info.weights)[g];
    if (!(factor == 1.0f)) {
      for (GradientPair& pair : group.out) {
        pair.grad *= factor;
        pair.hess *= factor;
      }
    }
  }
  if (position_bias_) position_bias_->update();
}

double LambdaRank::add_pairs(const GroupView& group, uint32_t group_index, uint32_t iteration,
                             Scratch& scratch) {
  const uint32_t s = static_cast<uint32_t>(group.order.size());
  double inv = 0.0;
  if (kind_ == LambdaRankKind::Ndcg) {
    const size_t k = pairing_ == LambdarankPairing::TopK ? std::min<size_t>(top_k(), s) : s;
    inv = inv_idcg(group.ranked, k, exp_gain_, scratch.sorted_labels);
  }
  if (kind_ == LambdaRankKind::Map) scratch.map.build(group.ranked);

  double lambda_sum = 0.0;
  const auto visit = [&](uint32_t a, uint32_t b) {
    add_pair(group, inv, scratch.map, a, b, lambda_sum);
  };
  if (pairing_ == LambdarankPairing::TopK) {
    for_each_top_k_pair(s, top_k(), visit);
  } else {
    PairStream stream(iteration, group_index);
    for_each_sampled_pair(group.ranked, rounds(), stream, scratch.by_label, visit);
  }
  return lambda_sum;
}

void LambdaRank::add_pair(const GroupView& group, double inv_idcg, const MapStats& map, uint32_t a,
                          uint32_t b, double& lambda_sum) {
  const float ya = group.ranked[a];
  const float yb = group.ranked[b];
  if (ya == yb) return;
  const uint32_t h = yb > ya ? b : a;  // a NaN label puts a on the higher side
  const uint32_t l = h == a ? b : a;
  const uint32_t dh = group.order[h];
  const uint32_t dl = group.order[l];
  const float sh = group.scores[dh];
  const float sl = group.scores[dl];

  double d = delta(group, inv_idcg, map, a, b, h, l);
  if (score_gap_ && group.scores_differ) {
    d = d / (static_cast<double>(std::fabs(sh - sl)) + 0.01);
  }
  const double m = static_cast<double>(1.0f / (1.0f + std::exp(-(sh - sl))));
  double grad = d * (m - 1.0);
  double hess = 2.0 * d * std::max(m * (1.0 - m), 1e-16);
  if (position_bias_) {
    if (const auto divisor = position_bias_->record_pair(dh, dl, m, d)) {
      grad /= *divisor;
      hess /= *divisor;
    }
  }
  const float g = static_cast<float>(grad);
  const float hh = static_cast<float>(hess);
  group.out[dh].grad += g;
  group.out[dh].hess += hh;
  group.out[dl].grad += -g;
  group.out[dl].hess += hh;
  lambda_sum -= 2.0 * static_cast<double>(g);
}

double LambdaRank::delta(const GroupView& group, double inv_idcg, const MapStats& map, uint32_t a,
                         uint32_t b, uint32_t h, uint32_t l) const {
  switch (kind_) {
    case LambdaRankKind::Pairwise:
      return 1.0;
    case LambdaRankKind::Ndcg:
      return ndcg_delta(inv_idcg, relevance_gain(group.ranked[h], exp_gain_),
                        relevance_gain(group.ranked[l], exp_gain_), h, l);
    case LambdaRankKind::Map:
      return map.delta(group.ranked, a, b);
  }
  fatal("unknown lambda rank kind");
}

double LambdaRank::normalisation(double lambda_sum) const {
  if (!normalize_) return 1.0;
  if (pairing_ == LambdarankPairing::TopK) {
    return lambda_sum > 0.0 ? std::log2(1.0 + lambda_sum) / lambda_sum : 1.0;
  }
  return num_pair_per_sample_ ? 1.0 / static_cast<double>(*num_pair_per_sample_) : 1.0;
}

Status LambdaRank::validate_data(const MetaInfo& info) const {
  if (info.num_target > 1) {
    return fail(Error::invalid("num_target", "multi-output learning to rank is not supported"));
  }
  const size_t num_groups = info.groups().size();
  if (info.weights && info.weights->size() != num_groups && info.weights->size() != info.num_row) {
    return fail(Error::invalid(
        "weight", fmt::format("a ranking fit takes one weight per query group ({}), got {}",
                              num_groups, info.weights->size())));
  }
  if (kind_ == LambdaRankKind::Ndcg) return {};
  for (const float label : info.labels) {
    if (label < 0.0f) {
      return fail(Error::invalid("objective",
                                 fmt::format("`{}` needs non-negative relevance labels", name())));
    }
  }
  return {};
}

}  // namespace

std::unique_ptr<Objective> make_lambda_rank(const RankingParameters& params, LambdaRankKind kind) {
  return std::make_unique<LambdaRank>(params, kind);
}

}  // namespace kestrum
