// The queue's two forms and its admission rule.
#include "kestrum/tree/hist/expand_queue.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "kestrum/tree/growth_limits.h"
#include "kestrum/tree/hist/float_order.h"

namespace kestrum {
namespace {

// std::*_heap keeps the largest element first under "less".
bool heap_less(const ExpandEntry& a, const ExpandEntry& b) { return ranks_above(b, a); }

}  // namespace

// Loss changes are compared by total_order_key, so even NaN values have a place and the order
// stays strict; equal keys fall back to the smaller node id, so 0.5 at nid 3 ranks above 0.5 at
// nid 7.
bool ranks_above(const ExpandEntry& a, const ExpandEntry& b) {
  const int32_t ka = total_order_key(a.split.loss_chg);
  const int32_t kb = total_order_key(b.split.loss_chg);
  if (ka != kb) return ka > kb;
  return a.nid < b.nid;
}

bool admits(const ExpandEntry& entry, const TrainParam& param, uint32_t num_leaves) {
  const SplitEntry& s = entry.split;
  if (s.loss_chg <= kMinSplitLossChange) return false;
  if (s.left_sum.sum_hess == 0.0 || s.right_sum.sum_hess == 0.0) return false;
  if (s.loss_chg < param.gamma) return false;
  // Only an entry exactly at a limit is refused: the grower queues none beyond one.
  const GrowthLimits limits = GrowthLimits::of(param);
  // Since pop_batch raises num_leaves after each admission, a later entry of the same batch is
  // checked against the leaves its predecessors added.
  return !limits.at_depth_limit(entry.depth) && !limits.at_leaf_limit(num_leaves);
}

void ExpandQueue::push(ExpandEntry entry) {
  if (!lossguide_) {
    // Drop the consumed front before the buffer would have to grow.
    if (head_ > 0 && fifo_.size() == fifo_.capacity()) {
      // Moving the live entries to the front lets push_back reuse the capacity instead of
      // reallocating.
      fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    fifo_.push_back(std::move(entry));
    return;
  }
  heap_.push_back(std::move(entry));
  // heap_less reverses ranks_above, so heap_.front() is the best-ranked entry.
  std::push_heap(heap_.begin(), heap_.end(), heap_less);
}

void ExpandQueue::pop_batch(const TrainParam& param, uint32_t& num_leaves,
                            std::vector<ExpandEntry>& batch) {
  batch.clear();
  const auto take = [&](ExpandEntry&& entry) {
    if (!admits(entry, param, num_leaves)) return;
    ++num_leaves;
    batch.push_back(std::move(entry));
  };
  if (lossguide_) {
    if (heap_.empty()) return;
    std::pop_heap(heap_.begin(), heap_.end(), heap_less);
    ExpandEntry top = std::move(heap_.back());
    heap_.pop_back();
    take(std::move(top));
    return;
  }
  if (empty()) return;
  const int32_t depth = fifo_[head_].depth;
  // Only entries of the front entry's depth are taken; refused ones are consumed too, and only
  // admitted ones count toward kMaxBatch, so up to 256 are admitted per call.
  while (head_ < fifo_.size() && fifo_[head_].depth == depth) {
    take(std::move(fifo_[head_++]));
    if (batch.size() == kMaxBatch) break;
  }
  // With everything consumed, the buffer restarts at its beginning.
  if (head_ == fifo_.size()) {
    fifo_.clear();
    head_ = 0;
  }
}

void ExpandQueue::reset(bool lossguide) {
  lossguide_ = lossguide;
  fifo_.clear();
  head_ = 0;
  heap_.clear();
}

}  // namespace kestrum
