// Descending sorts under the f32 total order.
#include "kestrum/stats/rank_order.h"

#include <array>

#include "kestrum/error.h"
#include "kestrum/stats/key_order.h"

namespace kestrum {

void by_descending_score(std::span<const float> scores, std::span<uint32_t> order) {
  if (order.size() != scores.size()) fatal("by_descending_score needs one slot per score");
  // Complemented keys: ascending key order is descending score order.
  order_by_key([scores](size_t i) { return ~total_order_key(scores[i]); }, order);
}

void sort_descending(std::span<float> values) {
  const size_t n = values.size();
  if (n <= kCountedKeys) {
    std::array<uint32_t, kCountedKeys> keys;
    std::array<uint32_t, kCountedKeys> ranks;
    std::array<float, kCountedKeys> copy;
    for (size_t i = 0; i < n; ++i) {
      keys[i] = ~total_order_key(values[i]);
      copy[i] = values[i];
    }
    rank_short_keys(std::span(keys).first(n), std::span(ranks).first(n));
    for (size_t i = 0; i < n; ++i) values[ranks[i]] = copy[i];
    return;
  }
  // Equal keys are equal values, so the keys alone carry the sorted values; no position needed.
  PackedKeys keys(values.size());
  const std::span<uint64_t> items = keys.items();
  for (size_t i = 0; i < values.size(); ++i) {
    items[i] = uint64_t{~total_order_key(values[i])} << 32;
  }
  sort_packed_keys(items);
  for (size_t j = 0; j < items.size(); ++j) {
    values[j] = from_total_order_key(~static_cast<uint32_t>(items[j] >> 32));
  }
}

}  // namespace kestrum
