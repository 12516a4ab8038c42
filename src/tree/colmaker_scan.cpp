// Both scan directions are one template: the scanned rows form the left side going forward and
// the right side going backward, and everything else follows from that.
#include "tree/colmaker_scan.h"

#include <cmath>
#include <utility>

namespace kestrum {
namespace {

enum class Direction { Forward, Backward };

constexpr size_t kPrefetchDistance = 64;

// A new entry for every node; running sums restart for each pass, bests and last values carry.
struct ScanEntry {
  GradStats stats;
  SplitEntry best;
  float last_fvalue = 0.0f;
};

template <Direction D>
struct Pass {
  static constexpr bool kForward = D == Direction::Forward;

  // (left, right) sums of a candidate whose scanned side holds `scanned`.
  static std::pair<GradStats, GradStats> sides(const GradStats& scanned, const GradStats& rest) {
    if constexpr (kForward) return {scanned, rest};
    return {rest, scanned};
  }
  // Threshold between the last value scanned and the next one, v.
  static float between(float last, float v) {
    return kForward ? split_threshold(last, v) : split_threshold(v, last);
  }
  // Threshold that puts every present row on the scanned side.
  static float beyond(float last) {
    const float margin = std::fabs(last) + 1e-6f;
    return kForward ? margin + last : last - margin;
  }
};

// Offers the split whose scanned side holds e.stats, when both sides carry enough hessian.
template <Direction D>
[[gnu::always_inline]] inline void offer(const ScanContext& ctx, const ScanNode& node, uint32_t f,
                                         ScanEntry& e, float threshold) {
  const double mcw = ctx.param.min_child_weight;
  const GradStats rest = node.total - e.stats;
  if (!(e.stats.sum_hess >= mcw) || !(rest.sum_hess >= mcw)) return;
  const auto [left, right] = Pass<D>::sides(e.stats, rest);
  const float gain = ctx.evaluator.calc_split_gain(node.nid, f, ctx.param, left, right);
  const float loss = gain - node.root_gain;
  if (std::isinf(loss)) return;
  e.best.update(loss, f, !Pass<D>::kForward, threshold, false, left, right);
}

template <Direction D>
void scan(const ScanContext& ctx, CscColumn column, uint32_t f, std::span<const uint8_t> allowed,
          std::span<ScanEntry> entries) {
  for (ScanEntry& e : entries) e.stats = GradStats{};
  const size_t n = column.size();
  auto at = [n](size_t i) { return Pass<D>::kForward ? i : n - 1 - i; };
  for (size_t i = 0; i < n; ++i) {
    // Rows come in value order, so their records are scattered: fetch them well ahead.
    if (i + kPrefetchDistance < n) {
      __builtin_prefetch(&ctx.rows[column.row_idx[at(i + kPrefetchDistance)]]);
    }
    const size_t k = at(i);
    const ScanRow& row = ctx.rows[column.row_idx[k]];
    if (row.slot < 0 || !allowed[row.slot]) continue;
    ScanEntry& e = entries[row.slot];
    const float v = column.values[k];
    if (e.stats.sum_hess != 0.0 && v != e.last_fvalue) {
      offer<D>(ctx, ctx.nodes[row.slot], f, e, Pass<D>::between(e.last_fvalue, v));
    }
    e.stats.sum_grad += static_cast<double>(row.grad);
    e.stats.sum_hess += static_cast<double>(row.hess);
    e.last_fvalue = v;
  }
  for (size_t slot = 0; slot < entries.size(); ++slot) {
    if (!allowed[slot]) continue;
    ScanEntry& e = entries[slot];
    offer<D>(ctx, ctx.nodes[slot], f, e, Pass<D>::beyond(e.last_fvalue));
  }
}

}  // namespace

float split_threshold(float below, float above) {
  const float mid = (below + above) * 0.5f;
  return below < mid && mid <= above ? mid : above;
}

std::vector<SplitEntry> find_split(const ScanContext& ctx, CscColumn column, uint32_t f,
                                   ScanPasses passes) {
  std::vector<ScanEntry> entries(ctx.nodes.size());
  std::vector<uint8_t> allowed(ctx.nodes.size());
  bool any_allowed = false;
  for (size_t slot = 0; slot < ctx.nodes.size(); ++slot) {
    allowed[slot] = ctx.constraints.is_allowed(ctx.nodes[slot].nid, f);
    any_allowed = any_allowed || allowed[slot];
  }
  if (any_allowed && passes.forward) scan<Direction::Forward>(ctx, column, f, allowed, entries);
  if (any_allowed && passes.backward) scan<Direction::Backward>(ctx, column, f, allowed, entries);
  std::vector<SplitEntry> best;
  best.reserve(entries.size());
  for (const ScanEntry& e : entries) best.push_back(e.best);
  return best;
}

}  // namespace kestrum
