// Both scan directions are one template: the scanned rows form the left side going forward and
// the right side going backward, and everything else follows from that. Every distinct value of
// a dense column is a candidate, so the loop keeps per-node state small and builds a split
// record only when a candidate beats the node's best so far.
#include "tree/colmaker_scan.h"

#include <cmath>
#include <limits>
#include <utility>

#include "tree/colmaker_gain.h"

namespace kestrum {
namespace {

enum class Direction { Forward, Backward };

constexpr size_t kPrefetchDistance = 64;

// What one node's scan keeps hot: running sums (restarted for each pass), the last value added
// and the loss change a candidate must beat (its best's, carried across passes).
struct alignas(32) ScanAccumulator {
  GradStats stats;
  float last_fvalue = 0.0f;
  float best_loss = 0.0f;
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

// Split gains, -infinity for sides that fail the hessian limits. Without monotone constraints
// or a step cap the evaluator reads neither the node nor the weights, so that case goes straight
// to the two side gains.
class EvaluatorGain {
 public:
  explicit EvaluatorGain(const ScanContext& ctx) : ctx_(ctx), bar_(ctx.param.min_child_weight) {}
  float operator()(const ScanNode& node, uint32_t f, const GradStats& left,
                   const GradStats& right) const {
    if (!bar_.admits(left, right)) return -std::numeric_limits<float>::infinity();
    return ctx_.evaluator.calc_split_gain(node.nid, f, ctx_.param, left, right);
  }

 private:
  const ScanContext& ctx_;
  HessianBar bar_;
};

class UnweightedGain {
 public:
  explicit UnweightedGain(const ScanContext& ctx) : gain_(ctx.param) {}
  float operator()(const ScanNode&, uint32_t, const GradStats& left, const GradStats& right) const {
    return gain_(left, right);
  }

 private:
  UnweightedSplitGain gain_;
};

// Offers the split whose scanned side holds a.stats. Within one feature a candidate replaces
// the best exactly when its loss change is larger, so the record (and its threshold) is built
// only then.
template <Direction D, class Gain, class Threshold>
[[gnu::always_inline]] inline void offer(const Gain& gain, const ScanNode& node, uint32_t f,
                                         ScanAccumulator& a, SplitEntry& best,
                                         Threshold&& threshold) {
  const GradStats rest = node.total - a.stats;
  const auto [left, right] = Pass<D>::sides(a.stats, rest);
  const float loss = gain(node, f, left, right) - node.root_gain;
  if (!(loss > a.best_loss) || std::isinf(loss)) return;
  a.best_loss = loss;
  best.update(loss, f, !Pass<D>::kForward, threshold(), false, left, right);
}

// One pass's view of the nodes: their accumulators and bests, both by slot.
struct PassState {
  std::span<ScanAccumulator> acc;
  std::span<SplitEntry> best;
};

// Takes column entry k into the pass, first offering the threshold below it.
template <Direction D, class Gain>
[[gnu::always_inline]] inline void step(const ScanContext& ctx, const Gain& gain, CscColumn column,
                                        uint32_t f, size_t k, PassState& pass) {
  const ScanRow row = ctx.rows[column.row_idx[k]];
  if (row.slot < 0) return;
  ScanAccumulator& a = pass.acc[row.slot];
  const float v = column.values[k];
  // last_fvalue is stale until the pass's first row is in, but until a row with a positive
  // hessian is in, the scanned side's hessian sum is 0 and the gain refuses it.
  if (v != a.last_fvalue) {
    const float last = a.last_fvalue;
    offer<D>(gain, ctx.nodes[row.slot], f, a, pass.best[row.slot],
             [&] { return Pass<D>::between(last, v); });
  }
  a.stats.sum_grad += static_cast<double>(row.grad);
  a.stats.sum_hess += static_cast<double>(row.hess);
  a.last_fvalue = v;
}

// Rows come in value order, so their records are scattered: fetch them well ahead.
inline void prefetch_row(const ScanContext& ctx, CscColumn column, size_t k) {
  __builtin_prefetch(&ctx.rows[column.row_idx[k]]);
}

template <Direction D, class Gain>
void finish(const ScanContext& ctx, const Gain& gain, uint32_t f, PassState& pass) {
  for (size_t slot = 0; slot < pass.acc.size(); ++slot) {
    ScanAccumulator& a = pass.acc[slot];
    offer<D>(gain, ctx.nodes[slot], f, a, pass.best[slot],
             [&] { return Pass<D>::beyond(a.last_fvalue); });
  }
}

template <Direction D, class Gain>
void scan(const ScanContext& ctx, const Gain& gain, CscColumn column, uint32_t f, PassState pass) {
  for (ScanAccumulator& a : pass.acc) a.stats = GradStats{};
  const size_t n = column.size();
  auto at = [n](size_t i) { return Pass<D>::kForward ? i : n - 1 - i; };
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchDistance < n) prefetch_row(ctx, column, at(i + kPrefetchDistance));
    step<D>(ctx, gain, column, f, at(i), pass);
  }
  finish<D>(ctx, gain, f, pass);
}

// Both passes in one loop, the backward one on its own accumulators and bests, so that the two
// chains of dependent loads overlap. The backward best then goes through the same replace rule
// the backward pass would have met after the forward one: a larger loss change wins, so the
// candidate kept is the one a forward-then-backward scan keeps.
template <class Gain>
void scan_both(const ScanContext& ctx, const Gain& gain, CscColumn column, uint32_t f,
               PassState forward, PassState backward) {
  for (ScanAccumulator& a : forward.acc) a.stats = GradStats{};
  const size_t n = column.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchDistance < n) {
      prefetch_row(ctx, column, i + kPrefetchDistance);
      prefetch_row(ctx, column, n - 1 - i - kPrefetchDistance);
    }
    step<Direction::Forward>(ctx, gain, column, f, i, forward);
    step<Direction::Backward>(ctx, gain, column, f, n - 1 - i, backward);
  }
  finish<Direction::Forward>(ctx, gain, f, forward);
  finish<Direction::Backward>(ctx, gain, f, backward);
  for (size_t slot = 0; slot < forward.best.size(); ++slot) {
    // A backward best that took a candidate has a positive loss change; an untouched one is empty.
    if (backward.best[slot].loss_chg > 0.0f) forward.best[slot].update(backward.best[slot]);
  }
}

template <class Gain>
void run_passes(const ScanContext& ctx, CscColumn column, uint32_t f, ScanPasses passes,
                std::span<ScanAccumulator> acc, std::span<SplitEntry> best) {
  const Gain gain(ctx);
  const PassState state{acc, best};
  if (passes.forward && passes.backward) {
    std::vector<ScanAccumulator> backward_acc(acc.begin(), acc.end());
    std::vector<SplitEntry> backward_best(best.size());
    scan_both(ctx, gain, column, f, state, PassState{backward_acc, backward_best});
  } else if (passes.forward) {
    scan<Direction::Forward>(ctx, gain, column, f, state);
  } else if (passes.backward) {
    scan<Direction::Backward>(ctx, gain, column, f, state);
  }
}

}  // namespace

float split_threshold(float below, float above) {
  const float mid = (below + above) * 0.5f;
  return below < mid && mid <= above ? mid : above;
}

std::vector<SplitEntry> find_split(const ScanContext& ctx, CscColumn column, uint32_t f,
                                   ScanPasses passes) {
  std::vector<ScanAccumulator> acc(ctx.nodes.size());
  std::vector<SplitEntry> best(ctx.nodes.size());
  bool any_allowed = false;
  for (size_t slot = 0; slot < ctx.nodes.size(); ++slot) {
    // A node that may not split on f still scans along but can never beat an infinite bar.
    if (ctx.constraints.is_allowed(ctx.nodes[slot].nid, f)) {
      any_allowed = true;
    } else {
      acc[slot].best_loss = std::numeric_limits<float>::infinity();
    }
  }
  if (!any_allowed) return best;
  if (ctx.evaluator.has_monotone() || ctx.param.max_delta_step != 0.0f) {
    run_passes<EvaluatorGain>(ctx, column, f, passes, acc, best);
  } else {
    run_passes<UnweightedGain>(ctx, column, f, passes, acc, best);
  }
  return best;
}

}  // namespace kestrum
