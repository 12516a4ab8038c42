// Descending sorts under the f32 total order.
#include "stats/rank_order.h"

#include <algorithm>
#include <numeric>

#include "error.h"

namespace kestrum {

void by_descending_score(std::span<const float> scores, std::span<uint32_t> order) {
  if (order.size() != scores.size()) fatal("by_descending_score needs one slot per score");
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::sort(order.begin(), order.end(), [scores](uint32_t a, uint32_t b) {
    const uint32_t ka = total_order_key(scores[a]);
    const uint32_t kb = total_order_key(scores[b]);
    return ka != kb ? ka > kb : a < b;
  });
}

void sort_descending(std::span<float> values) {
  std::sort(values.begin(), values.end(),
            [](float a, float b) { return total_order_key(a) > total_order_key(b); });
}

}  // namespace kestrum
