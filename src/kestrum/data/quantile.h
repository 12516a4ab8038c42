// Streaming weighted quantile sketch with bounded memory, and the summary operations it is built
// from. All rank and weight arithmetic is f32 in a fixed order: the cut values depend on it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/data/uninitialized_vector.h"

namespace kestrum {

// One kept value of a summary with bounds on its weighted rank.
struct Entry {
  float rmin;   // lower bound of the weight strictly below `value`
  float rmax;   // upper bound of the weight up to and including `value`
  float wmin;   // weight carried by `value` itself
  float value;  // strictly ascending along a summary
  friend bool operator==(const Entry&, const Entry&) = default;
};

// One buffered input.
struct QEntry {
  float value;
  float weight;
  friend bool operator==(const QEntry&, const QEntry&) = default;
};

// Every operation that writes `out` empties it first and keeps its allocation.

// Sorts `queue` ascending by value in place (a radix sort from 512 entries, using `scratch` as
// its second buffer) and writes its exact summary, one entry per distinct value, to `out`.
void make_summary(std::span<QEntry> queue, std::vector<QEntry>& scratch, std::vector<Entry>& out);
// The merged summary of two summaries; an empty side yields a plain copy of the other.
void set_combine(std::span<const Entry> a, std::span<const Entry> b, std::vector<Entry>& out);
// At most `maxsize` entries of `src` at evenly spaced ranks (`maxsize` >= 1); the first and the
// last entry are always kept, so `maxsize` 1 gives 2 entries when `src` has 2 or more.
void set_prune(std::span<const Entry> src, uint64_t maxsize, std::vector<Entry>& out);

// One feature's sketch. Default (empty) until `init`; then any number of `push` calls and one
// `summary` call. The sketch owns and reuses all its buffers.
class QuantileSketch {
 public:
  // Prepares for at most `maxn` values with rank error `eps`; may be called again to start over.
  void init(uint64_t maxn, double eps);
  // Adds one weighted value (never NaN; the caller skips weight 0). Stops the process on a sketch
  // that was never initialised.
  void push(float value, float weight) {
    // Inline for the common case: room in the queue, and a repeat of the last value merges.
    if (qtail_ == queue_.size()) return push_into_full_queue(value, weight);
    if (qtail_ > 0 && queue_[qtail_ - 1].value == value) {
      queue_[qtail_ - 1].weight += weight;
    } else {
      queue_[qtail_++] = QEntry{value, weight};
    }
  }
  // Pushes, in order, every entry whose weight is not 0 (a NaN weight is not 0). Keeps the queue's
  // fill count in a register between flushes, which single pushes cannot.
  void push_nonzero(std::span<const QEntry> entries);
  // The summary of everything pushed, at most `limit_size()` entries (2 when that is 1). Uses the
  // sketch's buffers as scratch: push nothing afterwards.
  void summary(std::vector<Entry>& out);

  // Most entries a level keeps; the queue holds twice as many.
  uint64_t limit_size() const { return limit_size_; }
  // The buffered inputs not yet flushed into a level, in push order.
  std::span<const QEntry> queued() const { return std::span(queue_).first(qtail_); }

 private:
  // Flushes the full queue into the levels, then queues the value.
  void push_into_full_queue(float value, float weight);
  // Folds `temp_` into the levels, carrying into the next level whenever one overflows.
  void push_summary();

  UninitializedVector<QEntry> queue_;  // only the first qtail_ entries are ever read
  uint64_t qtail_ = 0;
  std::vector<std::vector<Entry>> levels_;  // level 0 is scratch
  std::vector<Entry> temp_;
  std::vector<QEntry> sort_scratch_;
  uint64_t limit_size_ = 0;
};

}  // namespace kestrum
