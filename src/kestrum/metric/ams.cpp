// The approximate median significance of the top fraction of the predictions, a physics score
// that rewards weighted signal (label above 0.5) over background among the highest predictions.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestrum/data/row_weights.h"
#include "kestrum/metric/rank.h"
#include "kestrum/stats/rank_order.h"
#include "kestrum/text.h"

namespace kestrum {
namespace {

double ams(double signal, double background) {
  return std::sqrt(
      2.0 * ((signal + background + 10.0) * std::log(1.0 + signal / (background + 10.0)) - signal));
}

// n × ratio truncated toward zero, saturating at both ends (NaN gives 0); 0 means all n.
size_t top_count(size_t n, float ratio) {
  const double wanted = static_cast<double>(n) * static_cast<double>(ratio);
  size_t top = 0;
  if (wanted >= 18446744073709551616.0) {
    top = std::numeric_limits<size_t>::max();
  } else if (wanted >= 1.0) {
    top = static_cast<size_t>(wanted);
  }
  return top == 0 ? n : top;
}

class Ams final : public Metric {
 public:
  explicit Ams(float ratio) : name_(fmt::format("ams@{}", num(ratio))), ratio_(ratio) {}

  std::string_view name() const override { return name_; }

  // Reads one label and weight per prediction. A model with several outputs per row has more
  // predictions than that; only the predictions that have a label (and a weight) are scored.
  double eval(std::span<const float> all_predictions, const MetaInfo& info) const override {
    const RowWeights weights(info);
    size_t n = std::min(all_predictions.size(), info.labels.size());
    if (weights.rows()) n = std::min(n, weights.rows()->size());
    const std::span<const float> predictions = all_predictions.first(n);
    if (n == 0) return 0.0;
    std::vector<uint32_t> order(n);
    by_descending_score(predictions, order);
    const size_t top = top_count(n, ratio_);
    double signal = 0.0;
    double background = 0.0;
    double best = 0.0;
    for (size_t j = 0; j < std::min(top, n - 1); ++j) {
      const uint32_t row = order[j];
      const double w = weights[row];
      (info.labels[row] > 0.5f ? signal : background) += w;
      if (!(predictions[row] == predictions[order[j + 1]])) {
        const double value = ams(signal, background);
        if (value > best) best = value;  // a NaN value leaves best unchanged
      }
    }
    return top == n ? best : ams(signal, background);
  }

 private:
  std::string name_;
  float ratio_;
};

}  // namespace

std::unique_ptr<Metric> make_ams(float ratio) { return std::make_unique<Ams>(ratio); }

}  // namespace kestrum
