// Descending sorts under the f32 total order.
#include "stats/rank_order.h"

#include <vector>

#include "error.h"
#include "stats/key_order.h"

namespace kestrum {

void by_descending_score(std::span<const float> scores, std::span<uint32_t> order) {
  if (order.size() != scores.size()) fatal("by_descending_score needs one slot per score");
  // Complemented keys: ascending key order is descending score order.
  order_by_key([scores](size_t i) { return ~total_order_key(scores[i]); }, order);
}

void sort_descending(std::span<float> values) {
  const std::vector<float> unsorted(values.begin(), values.end());
  std::vector<uint32_t> order(values.size());
  by_descending_score(unsorted, order);
  for (size_t j = 0; j < order.size(); ++j) values[j] = unsorted[order[j]];
}

}  // namespace kestrum
