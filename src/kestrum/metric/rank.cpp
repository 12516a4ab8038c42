// The query-group scores pre, ndcg and map: each group is scored on its rows in predicted order
// (groups in parallel) and the scores are averaged with the group weights in group order.
#include "kestrum/metric/rank.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "kestrum/metric/weighted_sum.h"
#include "kestrum/stats/query_groups.h"
#include "kestrum/stats/rank_discount.h"
#include "kestrum/stats/rank_gain.h"
#include "kestrum/stats/rank_order.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// Each group is scored on its labels taken in descending prediction order. The group scores are
// then averaged with the group weights.
class RankScore final : public Metric {
 public:
  RankScore(RankScoreKind kind, std::string_view base_name, std::optional<uint32_t> cut, bool minus)
      : name_(base_name), cut_(cut), minus_(minus), kind_(kind) {
    // For example, base "ndcg" with cut 10 and minus set is named "ndcg@10-".
    if (cut_) name_ += fmt::format("@{}", *cut_);
    if (minus_) name_ += "-";
  }

  std::string_view name() const override { return name_; }

  double eval(std::span<const float> predictions, const MetaInfo& info) const override {
    const auto groups = info.groups();
    // Weights count as group weights only when there is exactly one per group. Otherwise every
    // group weighs 1 and row weights play no part.
    const bool group_weights = info.weights && info.weights->size() == groups.size();
    const std::span<const float> labels(info.labels);
    // Both lengths are passed in before the subspans below slice them by group bounds.
    check_query_groups(groups, predictions.size(), labels.size(), "metric");
    // Scores land at their group's index, so the weighted sum below adds them in group order
    // whatever the thread count.
    const std::vector<double> scores = parallel_map(groups.size(), [&](size_t g) {
      const auto [begin, end] = groups[g];
      return score_group(predictions.subspan(begin, end - begin),
                         labels.subspan(begin, end - begin));
    });
    double num = 0.0;
    double den = 0.0;
    for (size_t g = 0; g < groups.size(); ++g) {
      const double weight = group_weights ? static_cast<double>((*info.weights)[g]) : 1.0;
      num += scores[g] * weight;
      den += weight;
    }
    // No groups, or weights summing to zero or less, give 0.
    if (den <= 0.0) return 0.0;
    const double mean = num / den;
    // A NaN mean reports 1. Means above 1 are capped; precision can exceed 1 when labels are above
    // 1.
    return std::isnan(mean) ? 1.0 : std::min(mean, 1.0);
  }

 private:
  // Buffers reused from group to group by each thread.
  struct Scratch {
    std::vector<uint32_t> order;
    std::vector<float> sorted_labels;
  };

  double score_group(std::span<const float> predictions, std::span<const float> labels) const {
    // The buffers persist per thread across groups and calls, so resizing reuses their capacity.
    thread_local Scratch scratch;
    const size_t n = predictions.size();
    // With cut 10, a group of 4 rows scores 4 positions; with no cut every row counts, and cut 0
    // gives top 0.
    const size_t top = cut_ ? std::min<size_t>(*cut_, n) : n;
    scratch.order.resize(n);
    // order[j] is the row at rank j; the functions below read labels through it.
    by_descending_score(predictions, scratch.order);
    const std::span<const uint32_t> order(scratch.order);
    switch (kind_) {
      case RankScoreKind::Pre:
        return precision(labels, order, top);
      case RankScoreKind::Ndcg:
        return ndcg(labels, order, top, scratch.sorted_labels);
      case RankScoreKind::Map:
        return average_precision(labels, order, top);
    }
    fatal("unknown rank score kind");
  }

  // The score of a group that has nothing to measure.
  double degenerate() const { return minus_ ? 0.0 : 1.0; }

  double precision(std::span<const float> labels, std::span<const uint32_t> order,
                   size_t top) const {
    if (top == 0) return degenerate();
    double hits = 0.0;
    // Raw label values are summed, so graded labels count by value: labels 1, 0, 1 in the top 3
    // give 2/3.
    for (size_t j = 0; j < top; ++j) hits += static_cast<double>(labels[order[j]]);
    return hits / static_cast<double>(top);
  }

  double ndcg(std::span<const float> labels, std::span<const uint32_t> order, size_t top,
              std::vector<float>& sorted) const {
    if (top == 0) return degenerate();
    // The ideal DCG uses the group's own labels sorted descending, in the per-thread buffer.
    sorted.assign(labels.begin(), labels.end());
    sort_descending(sorted);
    const double ideal = sum_in_order(top, [&](size_t j) { return discounted(sorted[j], j); });
    if (ideal <= 0.0) return degenerate();  // a NaN ideal DCG goes on
    const double dcg = sum_in_order(top, [&](size_t j) { return discounted(labels[order[j]], j); });
    return dcg / ideal;
  }

  double discounted(float label, size_t position) const {
    // Positions are 0-based indexes into the shared discount table; exp_gain_ stays true for every
    // instance.
    return relevance_gain(label, exp_gain_) / RankDiscounts::get().log2_position(position);
  }

  double average_precision(std::span<const float> labels, std::span<const uint32_t> order,
                           size_t top) const {
    double hits = 0.0;
    double ap = 0.0;
    for (size_t j = 0; j < top; ++j) {
      const double y = labels[order[j]];
      hits += y;
      ap += (hits / static_cast<double>(j + 1)) * y;
    }
    // Relevant rows below the cut still count, so the denominator sees every relevant row in the
    // group.
    for (size_t j = top; j < order.size(); ++j) hits += static_cast<double>(labels[order[j]]);
    // A group with no relevant rows, or a NaN label sum, is degenerate.
    if (!(hits > 0.0)) return degenerate();
    // Example: cut 5, 8 relevant rows in all, relevant at ranks 1, 2 and 4. ap = 1 + 1 + 3/4 =
    // 2.75, and min(8, 5) = 5 gives 0.55.
    return ap / (cut_ ? std::min(hits, static_cast<double>(*cut_)) : hits);
  }

  std::string name_;
  std::optional<uint32_t> cut_;
  bool minus_;
  bool exp_gain_ = true;
  RankScoreKind kind_;
};

}  // namespace

std::unique_ptr<Metric> make_rank_score(RankScoreKind kind, std::string_view base_name,
                                        std::optional<uint32_t> cut, bool minus) {
  return std::make_unique<RankScore>(kind, base_name, cut, minus);
}

}  // namespace kestrum
