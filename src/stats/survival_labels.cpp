// Ordering by absolute time and censoring-interval views.
#include "stats/survival_labels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace kestrum {

std::vector<uint64_t> order_by_abs_label(std::span<const float> labels, bool descending) {
  std::vector<std::pair<uint32_t, uint64_t>> keyed(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    // fabs clears the sign bit, and non-negative floats rank as their unsigned bit patterns do, so
    // the integer key orders by magnitude; -2.0 and 2.0 get the same key and tie.
    keyed[i] = {std::bit_cast<uint32_t>(std::fabs(labels[i])), i};
  }
  // The row index breaks ties, so the order never depends on the sort algorithm.
  if (descending) {
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
  } else {
    // Pairs compare key first, then row index, so equal magnitudes keep ascending rows, as in the
    // descending branch.
    std::sort(keyed.begin(), keyed.end());
  }
  std::vector<uint64_t> order(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  return order;
}

// Without a stored lower bound the labels serve as both bounds, making each row an exact,
// uncensored time.
std::span<const float> censoring_lower(const MetaInfo& info) {
  return info.label_lower_bound ? std::span<const float>(*info.label_lower_bound)
                                : std::span<const float>(info.labels);
}

std::span<const float> censoring_upper(const MetaInfo& info) {
  return info.label_upper_bound ? std::span<const float>(*info.label_upper_bound)
                                : std::span<const float>(info.labels);
}

}  // namespace kestrum
