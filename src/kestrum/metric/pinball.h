// `PinballLoss`: the quantile and expectile metrics, one alpha per output, every output scored
// against the first label column.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kestrum/metric/metric.h"

namespace kestrum {

class PinballLoss final : public Metric {
 public:
  // Outputs beyond the alphas use (k + 1) / (outputs + 1).
  PinballLoss(std::vector<float> alphas, bool expectile)
      : alphas_(std::move(alphas)), expectile_(expectile) {}

  // "quantile" or "expectile".
  std::string_view name() const override { return expectile_ ? "expectile" : "quantile"; }
  double eval(std::span<const float> predictions, const MetaInfo& info) const override;

 private:
  std::vector<float> alphas_;
  bool expectile_;
};

std::unique_ptr<Metric> make_pinball_loss(std::vector<float> alphas, bool expectile);

}  // namespace kestrum
