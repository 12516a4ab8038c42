// Each group is worked on in arrays indexed by rank position (labels, scores, gains and the
// pairs' running sums), which stay in cache, and is written out once, already scaled. A
// document's sums take the same additions in the same order as in the plain schedule, so the
// results are the same bits.
#include "kestrum/objective/rank_gradient.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "kestrum/algorithm.h"
#include "kestrum/objective/rank_delta.h"
#include "kestrum/objective/rank_pairing.h"
#include "kestrum/objective/rank_partners.h"
#include "kestrum/stats/rank_discount.h"
#include "kestrum/stats/rank_gain.h"
#include "kestrum/stats/rank_order.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// Groups per parallel piece: enough pairs to outweigh handing the piece over.
constexpr size_t kGroupsPerPiece = 64;

// One worker's buffers, sized by the largest group it has met.
struct GroupScratch {
  std::vector<uint32_t> order;  // document at each rank position
  std::vector<float> labels;    // by rank position
  std::vector<float> scores;    // by rank position
  std::vector<double> gains;    // by rank position, ndcg only
  std::vector<float> grad;      // by rank position
  std::vector<float> hess;      // by rank position
  std::vector<uint32_t> by_label;
  std::vector<uint32_t> partners;     // a top document's partners of other labels
  std::vector<float> exps;            // of the top document's pairs
  std::vector<double> probabilities;  // of the top document's pairs
  std::vector<double> discounts;      // by rank position, ndcg only
  MapStats map;
};

GroupScratch& worker_scratch() {
  thread_local GroupScratch scratch;
  return scratch;
}

// The groups of one piece; `kKind` fixes the pair weight and `kExtras` whether the score gap or
// debiasing may apply, so that the usual pair loop carries no choice and no call. The pairs'
// position-bias terms go to `terms`, or, without it, straight to `bias`'s accumulators, which
// only a kernel that meets every pair in order may do.
template <LambdaRankKind kKind, bool kExtras>
class GroupKernel {
 public:
  GroupKernel(const RankInputs& in, std::span<const double> inverse_idcgs, PositionBias* bias,
              std::vector<PairBiasTerms>* terms)
      : in_(in),
        inverse_idcgs_(inverse_idcgs),
        s_(in.settings),
        bias_(bias),
        terms_(terms),
        discounts_(RankDiscounts::get()),
        list_partners_(partner_lister()),
        sc_(worker_scratch()) {}

  void run(size_t g, std::span<GradientPair> out) {
    const auto [begin, end] = in_.groups[g];
    const size_t s = end - begin;
    if (s <= 1) return;
    rank(begin, s);
    const double lambda_sum = add_pairs(static_cast<uint32_t>(g), static_cast<uint32_t>(s));
    const float factor = s_.group_factor(lambda_sum, in_.ratio, in_.group_weight(g));
    const std::span<GradientPair> rows = out.subspan(begin, s);
    if (factor == 1.0f) {
      for (size_t r = 0; r < s; ++r) rows[sc_.order[r]] = {sc_.grad[r], sc_.hess[r]};
    } else {
      for (size_t r = 0; r < s; ++r) {
        rows[sc_.order[r]] = {sc_.grad[r] * factor, sc_.hess[r] * factor};
      }
    }
  }

 private:
  void rank(uint64_t begin, size_t s) {
    const std::span<const float> scores = in_.margins.subspan(begin, s);
    const std::span<const float> labels = std::span(in_.info.labels).subspan(begin, s);
    sc_.order.resize(s);
    by_descending_score(scores, sc_.order);
    sc_.labels.resize(s);
    sc_.scores.resize(s);
    for (size_t r = 0; r < s; ++r) {
      sc_.labels[r] = labels[sc_.order[r]];
      sc_.scores[r] = scores[sc_.order[r]];
    }
    sc_.grad.assign(s, 0.0f);
    sc_.hess.assign(s, 0.0f);
    scores_differ_ = !(sc_.scores[0] == sc_.scores[s - 1]);
  }

  double add_pairs(uint32_t group_index, uint32_t s) {
    const std::span<const float> ranked(sc_.labels);
    if constexpr (kKind == LambdaRankKind::Ndcg) {
      inv_idcg_ = inverse_idcgs_[group_index];
      sc_.gains.resize(s);
      sc_.discounts.resize(s);
      for (size_t r = 0; r < s; ++r) {
        sc_.gains[r] = relevance_gain(ranked[r], s_.exp_gain);
        sc_.discounts[r] = discounts_.discount(r);
      }
    }
    if constexpr (kKind == LambdaRankKind::Map) sc_.map.build(ranked);

    lambda_sum_ = 0.0;
    if (s_.pairing == LambdarankPairing::TopK) {
      add_top_k_pairs(s);
    } else {
      PairStream stream(in_.iteration, group_index);
      for_each_sampled_pair(ranked, s_.rounds(), stream, sc_.by_label,
                            [this](uint32_t a, uint32_t b) { add_pair(a, b); });
    }
    return lambda_sum_;
  }

  // The pairs of for_each_top_k_pair, in its order. Per top document, the partners with another
  // label are listed first with their exp arguments, so the pair loops hold no branch on labels,
  // and their probabilities computed next: the library's exp clobbers every vector register, so
  // the loop that accumulates keeps its sums in registers only without it.
  void add_top_k_pairs(uint32_t s) {
    sc_.partners.resize(s + kPartnerSlack);
    sc_.exps.resize(s + kPartnerSlack);
    sc_.probabilities.resize(s);
    uint32_t* partners = sc_.partners.data();
    float* exps = sc_.exps.data();
    double* probabilities = sc_.probabilities.data();
    const float* labels = sc_.labels.data();
    float* grad = sc_.grad.data();
    float* hess = sc_.hess.data();
    const RankedGroup group{std::span(sc_.labels), std::span(sc_.scores)};
    const uint32_t top = std::min(s_.top_k(), s);
    for (uint32_t r = 0; r < top; ++r) {
      const float yr = labels[r];
      const uint32_t n = list_partners_(group, r, partners, exps);
      for (uint32_t k = 0; k < n; ++k) exps[k] = std::exp(exps[k]);  // pair_exp's
      for (uint32_t k = 0; k < n; ++k) probabilities[k] = probability_of_exp(exps[k]);
      float grad_r = grad[r];
      float hess_r = hess[r];
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t i = partners[k];
        const bool i_higher = labels[i] > yr;
        const auto [g, hh] =
            pair_gradient(r, i, i_higher ? i : r, i_higher ? r : i, probabilities[k]);
        // The lower document's gradient is reduced by g, as in the plain schedule, not
        // increased by -g: the two differ in the sign of a NaN.
        grad[i] = i_higher ? grad[i] + g : grad[i] - g;
        hess[i] += hh;
        grad_r = i_higher ? grad_r - g : grad_r + g;
        hess_r += hh;
      }
      grad[r] = grad_r;
      hess[r] = hess_r;
    }
  }

  void add_pair(uint32_t a, uint32_t b) {
    const float ya = sc_.labels[a];
    const float yb = sc_.labels[b];
    if (ya == yb) return;
    const bool b_higher = yb > ya;  // a NaN label puts a on the higher side
    const uint32_t h = b_higher ? b : a;
    const uint32_t l = b_higher ? a : b;
    const auto [g, hh] = pair_gradient(a, b, h, l, pair_probability(sc_.scores[h], sc_.scores[l]));
    sc_.grad[h] += g;
    sc_.hess[h] += hh;
    sc_.grad[l] -= g;
    sc_.hess[l] += hh;
  }

  // What the higher document h of pair (a, b) gains at probability m, in f32 (the lower one l
  // loses g and gains the same hessian); adds the pair to the lambda sum and, when debiasing,
  // its terms to the piece's.
  std::pair<float, float> pair_gradient(uint32_t a, uint32_t b, uint32_t h, uint32_t l, double m) {
    double d = delta(a, b, h, l);
    if (kExtras && s_.score_gap && scores_differ_) {
      d = gap_scaled(d, sc_.scores[h], sc_.scores[l]);
    }
    auto [grad, hess] = pair_lambda(m, d);
    if (kExtras && bias_ != nullptr) {
      const uint32_t dh = sc_.order[h];
      const uint32_t dl = sc_.order[l];
      if (const auto terms = bias_->terms(dh, dl, m, d)) {
        if (terms_ != nullptr) {
          terms_->push_back(*terms);
        } else {
          bias_->add(*terms);
        }
        if (const auto divisor = bias_->divisor(dh, dl)) {
          grad /= *divisor;
          hess /= *divisor;
        }
      }
    }
    const float g = static_cast<float>(grad);
    lambda_sum_ -= 2.0 * static_cast<double>(g);
    return {g, static_cast<float>(hess)};
  }

  double delta(uint32_t a, uint32_t b, uint32_t h, uint32_t l) const {
    if constexpr (kKind == LambdaRankKind::Pairwise) {
      return 1.0;
    } else if constexpr (kKind == LambdaRankKind::Ndcg) {
      return ndcg_delta(inv_idcg_, sc_.gains[h], sc_.gains[l], sc_.discounts[h], sc_.discounts[l]);
    } else {
      return sc_.map.delta(sc_.labels, a, b);
    }
  }

  const RankInputs& in_;
  std::span<const double> inverse_idcgs_;  // by group, ndcg only
  const LambdaRankSettings& s_;
  PositionBias* bias_;
  std::vector<PairBiasTerms>* terms_;
  const RankDiscounts& discounts_;
  ListPartners list_partners_;
  GroupScratch& sc_;
  bool scores_differ_ = false;
  double inv_idcg_ = 0.0;
  double lambda_sum_ = 0.0;
};

template <LambdaRankKind kKind>
void run_piece(const RankInputs& in, std::span<const double> inverse_idcgs, PositionBias* bias,
               std::vector<PairBiasTerms>* terms, size_t first, size_t last,
               std::span<GradientPair> out) {
  const auto run_groups = [&](auto kernel) {
    for (size_t g = first; g < last; ++g) kernel.run(g, out);
  };
  if (bias != nullptr || in.settings.score_gap) {
    run_groups(GroupKernel<kKind, true>(in, inverse_idcgs, bias, terms));
  } else {
    run_groups(GroupKernel<kKind, false>(in, inverse_idcgs, bias, terms));
  }
}

void run_groups(const RankInputs& in, std::span<const double> inverse_idcgs, PositionBias* bias,
                std::vector<PairBiasTerms>* terms, size_t first, size_t last,
                std::span<GradientPair> out) {
  switch (in.settings.kind) {
    case LambdaRankKind::Pairwise:
      return run_piece<LambdaRankKind::Pairwise>(in, inverse_idcgs, bias, terms, first, last, out);
    case LambdaRankKind::Ndcg:
      return run_piece<LambdaRankKind::Ndcg>(in, inverse_idcgs, bias, terms, first, last, out);
    case LambdaRankKind::Map:
      return run_piece<LambdaRankKind::Map>(in, inverse_idcgs, bias, terms, first, last, out);
  }
}

}  // namespace

void RankGradient::run(const RankInputs& in, PositionBias* bias, std::span<GradientPair> out) {
  const size_t num_groups = in.groups.size();
  const std::span<const double> inverse_idcgs = in.settings.kind == LambdaRankKind::Ndcg
                                                    ? ideal_dcgs_.inverses(in)
                                                    : std::span<const double>();
  if (bias != nullptr && current_num_threads() == 1) {
    // One thread meets the pairs in order: their terms need no buffer.
    run_groups(in, inverse_idcgs, bias, nullptr, 0, num_groups, out);
    return;
  }
  if (bias != nullptr) {
    piece_terms_.resize(ceil_div(num_groups, kGroupsPerPiece));
    for (auto& terms : piece_terms_) terms.clear();
  }
  parallel_for_chunks(num_groups, kGroupsPerPiece, [&](size_t piece, size_t first, size_t last) {
    std::vector<PairBiasTerms>* terms = bias != nullptr ? &piece_terms_[piece] : nullptr;
    run_groups(in, inverse_idcgs, bias, terms, first, last, out);
  });
  if (bias == nullptr) return;
  for (const auto& terms : piece_terms_) {
    for (const PairBiasTerms& t : terms) bias->add(t);
  }
}

}  // namespace kestrum
