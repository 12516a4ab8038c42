// Nodes whose best split is known but not yet applied, handed out in batches: a whole depth (at
// most 256 nodes) when growing depth-wise, the single best node when growing loss-guided. The
// last admission checks run as entries leave, and count the tree's leaves.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrum/tree/param.h"
#include "kestrum/tree/split_entry.h"

namespace kestrum {

struct ExpandEntry {
  SplitEntry split;
  std::vector<uint32_t> cat_bits;  // empty unless the split is categorical
  uint64_t nid = 0;
  int32_t depth = 0;
};

// Strict order of the loss-guided heap: larger loss change in the total order of f32 first,
// then the smaller node id.
bool ranks_above(const ExpandEntry& a, const ExpandEntry& b);

class ExpandQueue {
 public:
  static constexpr uint64_t kMaxBatch = 256;

  explicit ExpandQueue(bool lossguide) : lossguide_(lossguide) {}

  // Empties the queue and fixes its form for the next tree, keeping the buffers.
  void reset(bool lossguide);

  bool lossguide() const { return lossguide_; }
  bool empty() const { return size() == 0; }
  uint64_t size() const { return lossguide_ ? heap_.size() : fifo_.size() - head_; }

  void push(ExpandEntry entry);
  // Loss-guided: the entry the next batch would take if no other came first; null when empty.
  const ExpandEntry* top() const { return lossguide_ && !heap_.empty() ? &heap_.front() : nullptr; }

  // Empties `batch`, then fills it with the admitted entries of the next batch, incrementing
  // `num_leaves` once per admitted entry. An empty batch ends the tree.
  void pop_batch(const TrainParam& param, uint32_t& num_leaves, std::vector<ExpandEntry>& batch);

 private:
  bool lossguide_;
  // Depth-wise entries are fifo_[head_ ..]; a vector with a moving head keeps its buffer, where a
  // deque would allocate and free blocks as entries pass through.
  std::vector<ExpandEntry> fifo_;
  uint64_t head_ = 0;
  std::vector<ExpandEntry> heap_;
};

// Whether an entry taken out of the queue may be split.
bool admits(const ExpandEntry& entry, const TrainParam& param, uint32_t num_leaves);

}  // namespace kestrum
