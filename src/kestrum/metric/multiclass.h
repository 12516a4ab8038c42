// `MultiClass`: multi-class error and log-loss over rows of class probabilities, the class read
// from the first label column.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "kestrum/metric/metric.h"

namespace kestrum {

class MultiClass final : public Metric {
 public:
  explicit MultiClass(bool logloss) : logloss_(logloss) {}

  // "mlogloss" or "merror".
  std::string_view name() const override { return logloss_ ? "mlogloss" : "merror"; }
  double eval(std::span<const float> predictions, const MetaInfo& info) const override;

 private:
  bool logloss_;
};

std::unique_ptr<Metric> make_multi_class(bool logloss);

}  // namespace kestrum
