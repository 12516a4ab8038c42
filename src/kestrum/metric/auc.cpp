// Areas under the ROC and precision-recall curves, over all rows or per query group. Rows are
// walked in predicted order; rows with equal predictions form one block of the curve.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/metric/metric_inputs.h"
#include "kestrum/metric/rank.h"
#include "kestrum/metric/weighted_sum.h"
#include "kestrum/stats/query_groups.h"
#include "kestrum/stats/rank_order.h"

namespace kestrum {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The positive and negative masses of the rows visited so far.
struct CurvePoint {
  double fp = 0.0;
  double tp = 0.0;
};

// The rows of one range, their weights (empty: every row weighs 1) and their predicted order.
struct Range {
  std::span<const float> predictions;
  std::span<const float> labels;
  std::span<const float> weights;
  std::span<const uint32_t> order;

  double weight(uint32_t row) const {
    return weights.empty() ? 1.0 : static_cast<double>(weights[row]);
  }
  // Calls `block_end(point)` with the cumulative masses after every block of equal predictions
  // (NaN predictions are blocks of their own) and returns the final point.
  template <class BlockEnd>
  CurvePoint walk(BlockEnd block_end) const {
    CurvePoint point;
    for (size_t j = 0; j < order.size(); ++j) {
      const uint32_t row = order[j];
      const double y = labels[row];
      const double w = weight(row);
      point.tp += y * w;
      point.fp += (1.0 - y) * w;
      const bool last = j + 1 == order.size();
      if (last || !(predictions[row] == predictions[order[j + 1]])) block_end(point, last);
    }
    return point;
  }
};

// Area under the ROC curve by trapezoids between block ends; none when undefined.
std::optional<double> roc_area(const Range& range) {
  if (range.order.empty()) return std::nullopt;
  CurvePoint previous;
  double area = 0.0;
  const auto trapezoid = [&](const CurvePoint& point) {
    area += std::abs(previous.fp - point.fp) * (previous.tp + point.tp) * 0.5;
    previous = point;
  };
  const CurvePoint end = range.walk([&](const CurvePoint& point, bool last) {
    if (!last) trapezoid(point);
  });
  if (end.fp <= 0.0 || end.tp <= 0.0) return std::nullopt;
  trapezoid(end);
  const double norm = end.tp * end.fp;
  if (norm <= 0.0) return std::nullopt;
  return area / norm;
}

// Integral over recall, between two points, of the precision interpolated between them.
double pr_segment(const CurvePoint& from, const CurvePoint& to, double positives) {
  const double r0 = from.tp / positives;
  const double r = to.tp / positives;
  if (to.tp == from.tp) return r - r0;
  const double h = (to.fp - from.fp) / (to.tp - from.tp);
  const double a = 1.0 + h;
  const double c = (from.fp - h * from.tp) / positives;
  if (c == 0.0) return (r - r0) / a;
  return ((r - r0) - (c / a) * (std::log(a * r + c) - std::log(a * r0 + c))) / a;
}

// Area under the precision-recall curve; none when undefined.
std::optional<double> pr_area(const Range& range) {
  if (range.order.empty()) return std::nullopt;
  // The totals are summed in row order, apart from the walk's cumulative masses.
  double negatives = 0.0;
  double positives = 0.0;
  for (uint32_t row = 0; row < range.labels.size(); ++row) {
    const double y = range.labels[row];
    negatives += (1.0 - y) * range.weight(row);
    positives += y * range.weight(row);
  }
  if (positives <= 0.0 || negatives <= 0.0) return std::nullopt;
  // The block ends come from one walk; the segments between them are independent.
  std::vector<CurvePoint> ends{CurvePoint{}};
  const CurvePoint end = range.walk([&](const CurvePoint& point, bool) { ends.push_back(point); });
  const double area = sum_in_order(
      ends.size() - 1, [&](size_t j) { return pr_segment(ends[j], ends[j + 1], positives); });
  return end.fp > 0.0 && end.tp > 0.0 ? area : 0.0;
}

// An area above 1 is cut to 1, and a NaN area counts as 1.
double capped(double area) { return std::isnan(area) ? 1.0 : std::min(area, 1.0); }

class Auc final : public Metric {
 public:
  explicit Auc(bool pr) : pr_(pr) {}

  std::string_view name() const override { return pr_ ? "aucpr" : "auc"; }

  double eval(std::span<const float> predictions, const MetaInfo& info) const override {
    return info.group_ptr.size() < 3 ? eval_rows(predictions, info)
                                     : eval_groups(predictions, info);
  }

 private:
  std::optional<double> area(std::span<const float> predictions, std::span<const float> labels,
                             std::span<const float> weights, std::vector<uint32_t>& order) const {
    order.resize(predictions.size());
    by_descending_score(predictions, order);
    const Range range{predictions, labels, weights, order};
    return pr_ ? pr_area(range) : roc_area(range);
  }

  // One range of every row with its row weight. Weights shorter than the rows can only be the
  // weight of a single query group, which scales every row alike and leaves the area unchanged,
  // so the rows then weigh 1.
  double eval_rows(std::span<const float> predictions, const MetaInfo& info) const {
    const size_t n = info.num_row;
    check_predictions_cover(predictions, info);
    check_labels_cover(info.labels, n);
    std::span<const float> weights;
    if (info.weights && info.weights->size() >= n) weights = std::span(*info.weights).first(n);
    std::vector<uint32_t> order;
    const auto value = area(predictions.first(n), std::span(info.labels).first(n), weights, order);
    return value ? capped(*value) : kNaN;
  }

  // The mean of the defined group areas (each computed on any worker, summed in group order),
  // weighted by the group weights when there is one per group; every row of a group weighs 1.
  double eval_groups(std::span<const float> predictions, const MetaInfo& info) const {
    const auto groups = info.groups();
    const bool group_weights = info.weights && info.weights->size() == groups.size();
    const std::span<const float> labels(info.labels);
    check_query_groups(groups, predictions.size(), labels.size(), "metric");
    const std::vector<std::optional<double>> areas = parallel_map(groups.size(), [&](size_t g) {
      thread_local std::vector<uint32_t> order;
      const auto [begin, end] = groups[g];
      return area(predictions.subspan(begin, end - begin), labels.subspan(begin, end - begin), {},
                  order);
    });
    double sum = 0.0;
    double total = 0.0;
    size_t defined = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      const auto& value = areas[g];
      if (!value) continue;
      ++defined;
      if (group_weights) {
        const double w = (*info.weights)[g];
        sum += *value * w;
        total += w;
      } else {
        sum += *value;
      }
    }
    if (defined == 0) return kNaN;
    if (!group_weights) return capped(sum / static_cast<double>(defined));
    if (total == 0.0) return kNaN;
    return capped(sum / total);
  }

  bool pr_;
};

}  // namespace

std::unique_ptr<Metric> make_auc(bool pr) { return std::make_unique<Auc>(pr); }

}  // namespace kestrum
