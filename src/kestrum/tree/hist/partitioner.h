// Training rows grouped by tree node: one buffer of row ids in which every leaf owns a contiguous
// range. Applying a batch of splits stably moves each node's left rows to the front of its range.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/data/cuts.h"
#include "kestrum/data/gradient_index.h"
#include "kestrum/sync.h"
#include "kestrum/threading.h"

namespace kestrum {

// One applied split, as the partitioner sees it.
struct SplitTask {
  std::vector<uint32_t> cat_bits;  // categorical when not empty: a set bit sends the category right
  uint64_t nid = 0;
  uint64_t left = 0;
  uint64_t right = 0;
  int64_t split_bin = -1;  // numerical: rows with a feature-local bin <= split_bin go left
  uint32_t fid = 0;
  bool default_left = false;
};

// The feature-local bin of the last cut of `fid` equal to `split_cond`; -1 when none is.
int64_t split_bin_of(const HistogramCuts& cuts, uint32_t fid, float split_cond);

// Whether `row` goes to the left child of `task`, read from the column index.
bool goes_left(uint32_t row, const SplitTask& task, const ColumnIndex& columns);

struct RowRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t size() const { return end - begin; }
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

class Partitioner {
 public:
  // Nodes of at least this many rows are partitioned in 4096-row chunks that run in parallel; in
  // a batch of fewer nodes than threads, already nodes of kFewBlockedFrom rows, since the batch
  // alone would leave most threads idle.
  static constexpr uint64_t kBlockedFrom = 32768;
  static constexpr uint64_t kFewBlockedFrom = 8192;
  static constexpr uint64_t kChunkRows = 4096;

  // All rows 0 .. n_rows - 1 in the root's range.
  explicit Partitioner(uint64_t n_rows);

  // Back to all rows in the root's range; keeps the buffers.
  void reset();

  // Stably partitions the rows of every task's node (distinct nodes that all hold ranges) and
  // gives the children their ranges. Runs one parallel loop on the current pool; the result does
  // not depend on the thread count. A node split ahead keeps its arrangement. `ahead`, another
  // leaf, is split ahead in the same loop: its rows are arranged as its split would arrange them,
  // but it keeps its range until a batch splits it.
  void split_all(std::span<const SplitTask> tasks, const GHistIndex& gidx,
                 const SplitTask* ahead = nullptr);
  bool split_ahead(uint64_t nid) const;
  // Gives every node split ahead and still a leaf its rows back in ascending order, the order
  // they had before.
  void undo_ahead();

  // The node's range; none for a node that was split or never got rows.
  std::optional<RowRange> range(uint64_t nid) const {
    return nid < ranges_.size() ? ranges_[nid] : std::nullopt;
  }
  // The node's row ids in their order; empty for a node without a range.
  std::span<const uint32_t> node_rows(uint64_t nid) const;
  std::span<const uint32_t> rows() const { return rows_; }

 private:
  struct Slot {
    uint64_t begin;
    uint64_t end;
    uint64_t task;
    uint64_t first_chunk;  // this task's entries in chunk_left_ and chunk_offset_
    uint64_t blocked;      // this task's entry in blocked_ when it is partitioned in chunks
  };
  // One unit of the batch's single parallel loop: a whole small node, or one chunk of a big one.
  struct Piece {
    uint64_t slot;
    uint64_t chunk;
  };
  // A big node's chunks are split by whichever pieces of the node come first; the last one to
  // finish sums the chunk counts, after which every piece moves its own chunk into place.
  struct BlockedNode {
    alignas(64) std::atomic<uint64_t> next_chunk{0};
    alignas(64) std::atomic<uint64_t> chunks_split{0};
    SharedTask offsets_ready;
  };

  bool is_blocked(const Slot& slot) const { return slot.end - slot.begin >= blocked_from_; }
  void partition_sequential(const SplitTask& task, const Slot& slot, const ColumnIndex& cols);
  void partition_blocked(const SplitTask& task, const Slot& slot, uint64_t chunk,
                         const ColumnIndex& cols);
  void split_chunks(const SplitTask& task, const Slot& slot, const ColumnIndex& cols);
  void sum_chunks(const Slot& slot);
  // A leaf split ahead: its range and its left count.
  struct Ahead {
    uint64_t nid;
    RowRange range;
    uint64_t left;
  };

  void prepare_batch(std::span<const SplitTask> tasks, const SplitTask* ahead);
  const Ahead* find_ahead(uint64_t nid) const;

  std::vector<uint32_t> rows_;
  // Written before it is read in every split, so a fresh partitioner leaves it unset instead of
  // filling it on the calling thread.
  std::unique_ptr<uint32_t[]> scratch_;
  std::vector<std::optional<RowRange>> ranges_;
  // Per-batch bookkeeping, kept so that a warm partitioner does not allocate.
  std::vector<Slot> slots_;
  std::vector<Piece> pieces_;
  std::vector<uint64_t> left_counts_;
  std::vector<uint32_t> chunk_left_;
  std::vector<uint32_t> chunk_offset_;
  std::unique_ptr<BlockedNode[]> blocked_;
  uint64_t blocked_from_ = kBlockedFrom;  // of the current batch
  std::vector<Ahead> ahead_;
};

}  // namespace kestrum
