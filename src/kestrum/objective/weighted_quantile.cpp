// Positions are sorted stably by the total-order key, so NaNs and signed zeros have a fixed
// place and equal values keep their input order.
#include "kestrum/objective/weighted_quantile.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "kestrum/error.h"
#include "kestrum/stats/key_order.h"
#include "kestrum/stats/rank_order.h"

namespace kestrum {
namespace {

std::vector<uint32_t> total_order_positions(std::span<const float> values) {
  std::vector<uint32_t> order(values.size());
  order_by_key([values](size_t i) { return total_order_key(values[i]); }, order);
  return order;
}

// floor or ceil of a position as an index: negative (and NaN) gives 0.
size_t to_index(double position, size_t n) {
  if (!(position > 0.0)) return 0;
  if (position > static_cast<double>(n - 1)) fatal("weighted_quantile: alpha beyond 1");
  return static_cast<size_t>(position);
}

float interpolated(std::span<const float> values, std::span<const uint32_t> order, float alpha) {
  const size_t n = order.size();
  const double pos = static_cast<double>(n - 1) * static_cast<double>(alpha);
  const size_t lo = to_index(std::floor(pos), n);
  const size_t hi = to_index(std::ceil(pos), n);
  const double v_lo = values[order[lo]];
  const double v_hi = values[order[hi]];
  return static_cast<float>((v_hi - v_lo) * (pos - static_cast<double>(lo)) + v_lo);
}

float weighted(std::span<const float> values, std::span<const float> weights,
               std::span<const uint32_t> order, float alpha) {
  const size_t n = order.size();
  double total = 0.0;
  for (const uint32_t i : order) total += static_cast<double>(weights[i]);
  if (total <= 0.0) return values[order[0]];
  const double target = total * static_cast<double>(alpha);
  double running = 0.0;
  for (size_t p = 0; p < n; ++p) {
    running += static_cast<double>(weights[order[p]]);
    if (running >= target) {
      const float v = values[order[p]];
      if (p + 1 == n || running > target) return v;
      const double next = values[order[p + 1]];
      return static_cast<float>((static_cast<double>(v) + next) * 0.5);
    }
  }
  // Only NaN weights keep the running sum from reaching the target.
  return values[order[n - 1]];
}

}  // namespace

float weighted_quantile(std::span<const float> values,
                        std::optional<std::span<const float>> weights, float alpha) {
  if (values.empty()) return 0.0f;
  if (weights && weights->size() < values.size()) {
    fatal("weighted_quantile: fewer weights than values");
  }
  const std::vector<uint32_t> order = total_order_positions(values);
  return weights ? weighted(values, *weights, order, alpha) : interpolated(values, order, alpha);
}

}  // namespace kestrum
