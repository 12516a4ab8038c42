// Both scan directions are one template: the scanned rows form the left side going forward and
// the right side going backward, and everything else follows from that. Nearly every entry of a
// continuous column is a candidate, so the loop only queues candidates; their gains are computed
// a batch at a time, and a split record is built only when one beats the node's best so far.
#include "tree/colmaker_scan.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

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

// Candidates of one pass whose gains are not yet known, in entry order. Taken out of the scan
// loop, the gains of many candidates are one loop the compiler vectorises, divisions included;
// the loss changes then meet the replace rule in entry order, as if offered one by one. Each
// keeps the bar its node had when it was queued.
constexpr size_t kBatch = 128;

struct CandidateBatch {
  size_t size = 0;
  std::array<int32_t, kBatch> slot{};
  std::array<double, kBatch> scanned_grad{}, scanned_hess{}, rest_grad{}, rest_hess{};
  std::array<float, kBatch> root_gain{}, bar{}, last{}, next{}, loss{};

  bool full() const { return size == kBatch; }

  // Queues the candidate whose scanned side holds a.stats; `next` is the value after it.
  void push(int32_t s, const ScanAccumulator& a, const ScanNode& node, float next_value) {
    const size_t i = size++;
    slot[i] = s;
    scanned_grad[i] = a.stats.sum_grad;
    scanned_hess[i] = a.stats.sum_hess;
    rest_grad[i] = node.total.sum_grad - a.stats.sum_grad;
    rest_hess[i] = node.total.sum_hess - a.stats.sum_hess;
    root_gain[i] = node.root_gain;
    bar[i] = a.best_loss;
    last[i] = a.last_fvalue;
    next[i] = next_value;
  }
};

// Whether both sides carry enough hessian, written so that NaN sums fail.
inline bool sides_pass(double mcw, double scanned_hess, double rest_hess) {
  return scanned_hess >= mcw && rest_hess >= mcw && scanned_hess > 0.0 && rest_hess > 0.0;
}

// Loss changes of a batch's candidates: kRejectedLoss where a side fails the hessian tests, the
// split gain less the node's gain otherwise.
struct EvaluatorGain {
  static void losses(const ScanContext& ctx, uint32_t f, bool forward, CandidateBatch& b) {
    const double mcw = ctx.param.min_child_weight;
    for (size_t i = 0; i < b.size; ++i) {
      const GradStats scanned{b.scanned_grad[i], b.scanned_hess[i]};
      const GradStats rest{b.rest_grad[i], b.rest_hess[i]};
      if (!sides_pass(mcw, scanned.sum_hess, rest.sum_hess)) {
        b.loss[i] = kRejectedLoss;
        continue;
      }
      const auto nid = static_cast<uint64_t>(ctx.nodes[b.slot[i]].nid);
      const float gain = forward ? ctx.evaluator.calc_split_gain(nid, f, ctx.param, scanned, rest)
                                 : ctx.evaluator.calc_split_gain(nid, f, ctx.param, rest, scanned);
      b.loss[i] = gain - b.root_gain[i];
    }
  }
};
// Without monotone constraints or a step cap the evaluator reads neither the node nor the
// weights: the gain is the two sides' node gains.
struct UnweightedGain {
  static void losses(const ScanContext& ctx, uint32_t, bool, CandidateBatch& b) {
    unweighted_losses(b.size, {b.scanned_grad.data(), b.scanned_hess.data()},
                      {b.rest_grad.data(), b.rest_hess.data()}, b.root_gain.data(), ctx.param,
                      b.loss.data());
  }
};

// One pass's view of the nodes: their accumulators and bests, both by slot, and the candidates
// not yet offered.
struct PassState {
  std::span<ScanAccumulator> acc;
  std::span<SplitEntry> best;
  CandidateBatch* batch = nullptr;
};

// Offers every waiting candidate in entry order and empties the batch. Within one feature a
// candidate replaces the best exactly when its loss change is larger, so the record (and its
// threshold, from the candidate's last and next values) is built only then.
template <Direction D, class Gain, class Threshold>
void flush(const ScanContext& ctx, uint32_t f, PassState& pass, Threshold&& threshold) {
  CandidateBatch& b = *pass.batch;
  Gain::losses(ctx, f, Pass<D>::kForward, b);
  for (size_t i = 0; i < b.size; ++i) {
    const float loss = b.loss[i];
    // Bars only rise, so a candidate below its node's bar when queued cannot win.
    if (!(loss > b.bar[i])) continue;
    ScanAccumulator& a = pass.acc[b.slot[i]];
    if (!(loss > a.best_loss) || std::isinf(loss)) continue;
    a.best_loss = loss;
    const auto [left, right] = Pass<D>::sides(GradStats{b.scanned_grad[i], b.scanned_hess[i]},
                                              GradStats{b.rest_grad[i], b.rest_hess[i]});
    pass.best[b.slot[i]].update(loss, f, !Pass<D>::kForward, threshold(b.last[i], b.next[i]), false,
                                left, right);
  }
  b.size = 0;
}

template <Direction D, class Gain>
void flush_between(const ScanContext& ctx, uint32_t f, PassState& pass) {
  flush<D, Gain>(ctx, f, pass, [](float last, float next) { return Pass<D>::between(last, next); });
}

// Takes column entry k into the pass, first queueing the threshold below it.
template <Direction D, class Gain>
[[gnu::always_inline]] inline void step(const ScanContext& ctx, CscColumn column, uint32_t f,
                                        size_t k, PassState& pass) {
  const ScanRow row = ctx.rows[column.row_idx[k]];
  if (row.slot < 0) return;
  ScanAccumulator& a = pass.acc[row.slot];
  const float v = column.values[k];
  if (a.stats.sum_hess != 0.0 && v != a.last_fvalue) {
    pass.batch->push(row.slot, a, ctx.nodes[row.slot], v);
    if (pass.batch->full()) flush_between<D, Gain>(ctx, f, pass);
  }
  a.stats.sum_grad += static_cast<double>(row.grad);
  a.stats.sum_hess += static_cast<double>(row.hess);
  a.last_fvalue = v;
}

// Rows come in value order, so their records are scattered: fetch them well ahead.
inline void prefetch_row(const ScanContext& ctx, CscColumn column, size_t k) {
  __builtin_prefetch(&ctx.rows[column.row_idx[k]]);
}

// Offers what is still queued, then each node's threshold beyond its last value.
template <Direction D, class Gain>
void finish(const ScanContext& ctx, uint32_t f, PassState& pass) {
  flush_between<D, Gain>(ctx, f, pass);
  const auto beyond = [](float last, float) { return Pass<D>::beyond(last); };
  for (size_t slot = 0; slot < pass.acc.size(); ++slot) {
    pass.batch->push(static_cast<int32_t>(slot), pass.acc[slot], ctx.nodes[slot], 0.0f);
    if (pass.batch->full()) flush<D, Gain>(ctx, f, pass, beyond);
  }
  flush<D, Gain>(ctx, f, pass, beyond);
}

template <Direction D, class Gain>
void scan(const ScanContext& ctx, CscColumn column, uint32_t f, PassState pass) {
  for (ScanAccumulator& a : pass.acc) a.stats = GradStats{};
  const size_t n = column.size();
  auto at = [n](size_t i) { return Pass<D>::kForward ? i : n - 1 - i; };
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchDistance < n) prefetch_row(ctx, column, at(i + kPrefetchDistance));
    step<D, Gain>(ctx, column, f, at(i), pass);
  }
  finish<D, Gain>(ctx, f, pass);
}

// Both passes in one loop, the backward one on its own accumulators, bests and batch, so that
// the two chains of dependent loads overlap. The backward best then goes through the same replace
// rule the backward pass would have met after the forward one: a larger loss change wins, so the
// candidate kept is the one a forward-then-backward scan keeps.
template <class Gain>
void scan_both(const ScanContext& ctx, CscColumn column, uint32_t f, PassState forward,
               PassState backward) {
  for (ScanAccumulator& a : forward.acc) a.stats = GradStats{};
  const size_t n = column.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchDistance < n) {
      prefetch_row(ctx, column, i + kPrefetchDistance);
      prefetch_row(ctx, column, n - 1 - i - kPrefetchDistance);
    }
    step<Direction::Forward, Gain>(ctx, column, f, i, forward);
    step<Direction::Backward, Gain>(ctx, column, f, n - 1 - i, backward);
  }
  finish<Direction::Forward, Gain>(ctx, f, forward);
  finish<Direction::Backward, Gain>(ctx, f, backward);
  for (size_t slot = 0; slot < forward.best.size(); ++slot) {
    // A backward best that took a candidate has a positive loss change; an untouched one is empty.
    if (backward.best[slot].loss_chg > 0.0f) forward.best[slot].update(backward.best[slot]);
  }
}

template <class Gain>
void run_passes(const ScanContext& ctx, CscColumn column, uint32_t f, ScanPasses passes,
                std::span<ScanAccumulator> acc, std::span<SplitEntry> best) {
  CandidateBatch batch;
  const PassState state{acc, best, &batch};
  if (passes.forward && passes.backward) {
    std::vector<ScanAccumulator> backward_acc(acc.begin(), acc.end());
    std::vector<SplitEntry> backward_best(best.size());
    CandidateBatch backward_batch;
    scan_both<Gain>(ctx, column, f, state, PassState{backward_acc, backward_best, &backward_batch});
  } else if (passes.forward) {
    scan<Direction::Forward, Gain>(ctx, column, f, state);
  } else if (passes.backward) {
    scan<Direction::Backward, Gain>(ctx, column, f, state);
  }
}

}  // namespace

// Told that floating-point operations do not trap, the compiler computes both arms of each select
// and vectorises the loop (with AVX2 where the machine has it); every value is the one the
// branches would give. IEEE operations round the same in any vector width.
[[gnu::optimize("no-trapping-math"), gnu::target_clones("avx2", "default")]] void unweighted_losses(
    size_t n, SideColumns scanned, SideColumns rest, const float* root_gain,
    const TrainParam& param, float* loss) {
  const double mcw = param.min_child_weight;
  const double alpha = param.alpha;
  const double lambda = param.lambda;
  // The shrink and the gain of node_gain for a positive hessian, with soft_threshold's tests in
  // its order; no calls, which could not be inlined under the changed options.
  for (size_t i = 0; i < n; ++i) {
    const double gs = scanned.grad[i];
    const double hs = scanned.hess[i];
    const double gr = rest.grad[i];
    const double hr = rest.hess[i];
    const double ts = gs > alpha ? gs - alpha : (gs < -alpha ? gs + alpha : 0.0);
    const double tr = gr > alpha ? gr - alpha : (gr < -alpha ? gr + alpha : 0.0);
    const float gain_s = static_cast<float>(ts * ts) / static_cast<float>(hs + lambda);
    const float gain_r = static_cast<float>(tr * tr) / static_cast<float>(hr + lambda);
    // f32 addition commutes, so which side is left does not matter to the sum.
    const float change = (gain_s + gain_r) - root_gain[i];
    const bool pass = hs >= mcw && hr >= mcw && hs > 0.0 && hr > 0.0;
    loss[i] = pass ? change : kRejectedLoss;
  }
}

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
