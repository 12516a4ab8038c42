// The discount tables.
#include "kestrum/stats/rank_discount.h"

namespace kestrum {

// Each inverse entry is taken from the stored log2 entry, the same expression discount uses past
// the table; position 0 gives 1 and 1.
RankDiscounts::RankDiscounts() {
  for (size_t i = 0; i < kTabled; ++i) {
    log2_[i] = std::log2(static_cast<double>(i) + 2.0);
    inverse_[i] = 1.0 / log2_[i];
  }
}

const RankDiscounts& RankDiscounts::get() {
  static const RankDiscounts tables;
  return tables;
}

}  // namespace kestrum
