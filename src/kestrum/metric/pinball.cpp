// Quantile and expectile losses, computed in f32 per (row, output) and summed in f64.
#include "kestrum/metric/pinball.h"

#include <algorithm>

#include "kestrum/metric/metric_inputs.h"
#include "kestrum/metric/weighted_sum.h"
#include "kestrum/stats/pinball.h"

namespace kestrum {

double PinballLoss::eval(std::span<const float> predictions, const MetaInfo& info) const {
  check_row_metric_inputs(predictions, info);
  const uint64_t n = info.num_row;
  if (n == 0) return 0.0;
  // The lengths are divided as integers: 300 predictions over 100 rows give 3 outputs, and 250
  // give 2, so the last 50 entries are never read.
  const uint64_t outputs = outputs_per_row(predictions.size(), n);
  const uint64_t targets = std::max<uint64_t>(info.num_target, 1);
  std::vector<float> alphas(outputs);
  for (uint64_t k = 0; k < outputs; ++k) {
    // Missing alphas are spread evenly. With no alphas and 3 outputs they are 0.25, 0.5 and 0.75;
    // with one alpha given, outputs 1 and 2 still get 0.5 and 0.75.
    alphas[k] = k < alphas_.size() ? alphas_[k]
                                   : static_cast<float>(k + 1) / static_cast<float>(outputs + 1);
  }
  // Each output adds the row's weight again, so 3 outputs with weights summing to 10 give a mean
  // over 30.
  return weighted_losses<LossCost::Cheap>(n, outputs, info,
                                          [&](uint64_t i, uint64_t k) -> double {
                                            const float y = info.labels[i * targets];
                                            const float p = predictions[i * outputs + k];
                                            // The two losses receive the residual with opposite
                                            // signs.
                                            return expectile_ ? expectile_loss(alphas[k], p - y)
                                                              : quantile_loss(alphas[k], y - p);
                                          })
      .mean();
}

std::unique_ptr<Metric> make_pinball_loss(std::vector<float> alphas, bool expectile) {
  return std::make_unique<PinballLoss>(std::move(alphas), expectile);
}

}  // namespace kestrum
