// The plain ranking gradient: per group, rank the documents, weigh each pair by its metric
// change, add its logistic gradient to both documents, then scale the group by its factor.
#include "kestrum/objective/rank_gradient_plain.h"

#include <cstdint>
#include <vector>

#include "kestrum/fatal.h"
#include "kestrum/objective/rank_delta.h"
#include "kestrum/objective/rank_pairing.h"
#include "kestrum/stats/rank_discount.h"
#include "kestrum/stats/rank_gain.h"
#include "kestrum/stats/rank_order.h"

namespace kestrum {
namespace {

// One query group. Documents are the group's rows (0 = its first row); rank position r holds
// document order[r].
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

class PlainGroups {
 public:
  PlainGroups(const RankInputs& in, PositionBias* bias) : in_(in), s_(in.settings), bias_(bias) {}

  void run(std::span<GradientPair> out) {
    rank_groups();
    for (size_t g = 0; g < in_.groups.size(); ++g) {
      const auto [begin, end] = in_.groups[g];
      const size_t s = end - begin;
      if (s <= 1) continue;
      const std::span<const uint32_t> order = std::span(scratch_.order).subspan(begin, s);
      const std::span<const float> labels = std::span(in_.info.labels).subspan(begin, s);
      scratch_.ranked.resize(s);
      for (size_t r = 0; r < s; ++r) scratch_.ranked[r] = labels[order[r]];
      const std::span<const float> scores = in_.margins.subspan(begin, s);
      const GroupView group{order, scratch_.ranked, scores, out.subspan(begin, s),
                            !(scores[order[0]] == scores[order[s - 1]])};
      const double lambda_sum = add_pairs(group, static_cast<uint32_t>(g));
      const float factor = s_.group_factor(lambda_sum, in_.ratio, in_.group_weight(g));
      if (!(factor == 1.0f)) {
        for (GradientPair& pair : group.out) {
          pair.grad *= factor;
          pair.hess *= factor;
        }
      }
    }
  }

 private:
  void rank_groups() {
    uint64_t rows = 0;
    for (const auto& [begin, end] : in_.groups) rows = std::max(rows, end);
    scratch_.order.resize(rows);
    for (const auto& [begin, end] : in_.groups) {
      by_descending_score(in_.margins.subspan(begin, end - begin),
                          std::span(scratch_.order).subspan(begin, end - begin));
    }
  }

  // Adds the gradients of every pair of the group and gives its lambda sum.
  double add_pairs(const GroupView& group, uint32_t group_index) {
    const uint32_t s = static_cast<uint32_t>(group.order.size());
    double inv = 0.0;
    if (s_.kind == LambdaRankKind::Ndcg) {
      inv = inv_idcg(group.ranked, s_.ideal_positions(s), s_.exp_gain, scratch_.sorted_labels);
    }
    if (s_.kind == LambdaRankKind::Map) scratch_.map.build(group.ranked);

    double lambda_sum = 0.0;
    const auto visit = [&](uint32_t a, uint32_t b) { add_pair(group, inv, a, b, lambda_sum); };
    if (s_.pairing == LambdarankPairing::TopK) {
      for_each_top_k_pair(s, s_.top_k(), visit);
    } else {
      PairStream stream(in_.iteration, group_index);
      for_each_sampled_pair(group.ranked, s_.rounds(), stream, scratch_.by_label, visit);
    }
    return lambda_sum;
  }

  void add_pair(const GroupView& group, double inv_idcg, uint32_t a, uint32_t b,
                double& lambda_sum) {
    const float ya = group.ranked[a];
    const float yb = group.ranked[b];
    if (ya == yb) return;
    const uint32_t h = yb > ya ? b : a;  // a NaN label puts a on the higher side
    const uint32_t l = h == a ? b : a;
    const uint32_t dh = group.order[h];
    const uint32_t dl = group.order[l];
    const float sh = group.scores[dh];
    const float sl = group.scores[dl];

    double d = delta(group, inv_idcg, a, b, h, l);
    if (s_.score_gap && group.scores_differ) d = gap_scaled(d, sh, sl);
    const double m = pair_probability(sh, sl);
    auto [grad, hess] = pair_lambda(m, d);
    if (bias_ != nullptr) {
      if (const auto divisor = bias_->record_pair(dh, dl, m, d)) {
        grad /= *divisor;
        hess /= *divisor;
      }
    }
    const float g = static_cast<float>(grad);
    const float hh = static_cast<float>(hess);
    group.out[dh].grad += g;
    group.out[dh].hess += hh;
    // Subtracted rather than negated and added: the two differ in the sign of a NaN.
    group.out[dl].grad -= g;
    group.out[dl].hess += hh;
    lambda_sum -= 2.0 * static_cast<double>(g);
  }

  double delta(const GroupView& group, double inv_idcg, uint32_t a, uint32_t b, uint32_t h,
               uint32_t l) const {
    switch (s_.kind) {
      case LambdaRankKind::Pairwise:
        return 1.0;
      case LambdaRankKind::Ndcg:
        return ndcg_delta(inv_idcg, relevance_gain(group.ranked[h], s_.exp_gain),
                          relevance_gain(group.ranked[l], s_.exp_gain),
                          RankDiscounts::get().discount(h), RankDiscounts::get().discount(l));
      case LambdaRankKind::Map:
        return scratch_.map.delta(group.ranked, a, b);
    }
    fatal("unknown lambda rank kind");
  }

  const RankInputs& in_;
  const LambdaRankSettings& s_;
  PositionBias* bias_;
  Scratch scratch_;
};

}  // namespace

void plain_rank_gradient(const RankInputs& in, PositionBias* bias, std::span<GradientPair> out) {
  PlainGroups(in, bias).run(out);
}

}  // namespace kestrum
