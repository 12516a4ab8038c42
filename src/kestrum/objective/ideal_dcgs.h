// Every query group's 1 / ideal DCG, which depends only on the group's labels: a fit asks for it
// every round with the same labels, so it is worked out once and kept while the labels, the
// groups and the settings that enter it stay the same.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kestrum/objective/rank_settings.h"

namespace kestrum {

class IdealDcgs {
 public:
  // inv_idcg of each group of `in`, as the plain schedule computes it.
  std::span<const double> inverses(const RankInputs& in);

 private:
  bool holds(const RankInputs& in) const;

  std::vector<float> labels_;
  std::vector<std::pair<uint64_t, uint64_t>> groups_;
  LambdarankPairing pairing_{};
  uint32_t top_k_ = 0;
  bool exp_gain_ = false;
  bool filled_ = false;
  std::vector<double> inverses_;
};

}  // namespace kestrum
