// Ordering by absolute time and censoring-interval views.
#include "kestrum/stats/survival_labels.h"

#include <bit>
#include <cmath>

#include "kestrum/stats/key_order.h"

namespace kestrum {

std::vector<uint32_t> order_by_abs_label(std::span<const float> labels, bool descending) {
  std::vector<uint32_t> order(labels.size());
  order_by_key(
      [&](size_t i) {
        // fabs clears the sign bit, so the bit patterns of the absolute values order like the
        // values as unsigned integers, with NaN patterns above infinity's.
        const uint32_t bits = std::bit_cast<uint32_t>(std::fabs(labels[i]));
        return descending ? ~bits : bits;
      },
      order);
  return order;
}

// Returns a view into info's vectors, valid only while the chosen vector is neither resized nor
// destroyed.
std::span<const float> censoring_lower(const MetaInfo& info) {
  return info.label_lower_bound ? std::span<const float>(*info.label_lower_bound)
                                : std::span<const float>(info.labels);
}

std::span<const float> censoring_upper(const MetaInfo& info) {
  return info.label_upper_bound ? std::span<const float>(*info.label_upper_bound)
                                : std::span<const float>(info.labels);
}

}  // namespace kestrum
