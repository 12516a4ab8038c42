// The exact greedy grower: grows one tree depth by depth from the value-sorted column page,
// offering every distinct feature value as a threshold, with its own Bernoulli row sampling.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/data/csc.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/data/uninitialized_vector.h"
#include "kestrum/rng.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/tree/column_sampler.h"
#include "kestrum/tree/constraints.h"
#include "kestrum/tree/exact/groups.h"
#include "kestrum/tree/exact/scan.h"
#include "kestrum/tree/exact/slots.h"
#include "kestrum/tree/model.h"
#include "kestrum/tree/param.h"
#include "kestrum/tree/split_entry.h"
#include "kestrum/tree/split_evaluator.h"

namespace kestrum {

// What the grower keeps per tree node.
struct ColNodeState {
  GradStats stats;  // sums of the node's active rows
  SplitEntry best;
  // The node's own gain, node_gain of its sums at its weight, which a split's gain must beat:
  // the node is the root of the subtree a split would grow.
  float root_gain = 0.0f;
  float weight = 0.0f;  // unscaled
};

class ColMaker {
 public:
  // Borrows all three for its whole life; `page` must be the value-sorted page of every row.
  ColMaker(const TrainParam& param, const CscPage& page, const DMatrix& dmat);

  // Grows `tree`, a fresh single leaf of one target, from one pair per row. Draws the row sample
  // (one next_f64 per row with a hessian that is not negative, in row order) and then the column
  // samples from `rng`; runs on pool(nthread), nthread 0 meaning num_threads(). The tree does not
  // depend on the thread count.
  void grow(uint32_t nthread, Mt19937& rng, std::span<const GradientPair> gpair, RegTree& tree);

  // Prepares for another tree of the same boosting call: rows back at the root and active, node
  // states emptied, monotone bounds refilled, interaction masks reset.
  void reset();

  // Every row's final node after `grow`, sampled-out rows included.
  std::span<const int32_t> positions() const { return position_; }

 private:
  void grow_inner(Mt19937& rng, std::span<const GradientPair> gpair, RegTree& tree);
  // Copies the pairs of each of `features` that this depth scans through slots and that has no
  // copy of this tree's pairs yet into its entry order.
  void fill_column_pairs(std::span<const uint32_t> features, std::span<const GradientPair> gpair);
  ColumnPairs column_pairs(uint32_t f);
  void init_root_stats(std::span<const GradientPair> gpair, const RegTree& tree);
  void clear_node_stats(std::span<const int32_t> nodes, const RegTree& tree);
  // Adds rows [begin, end) to the listed nodes they sit in, in row order.
  void add_to_node_stats(size_t begin, size_t end, std::span<const GradientPair> gpair);
  // Nodes [groups.first, groups.last) of the feature at `feature` in the depth's feature set.
  struct ScanPiece {
    size_t feature;
    GroupPiece groups;
  };
  std::vector<ScanPiece> scan_pieces(std::span<const uint32_t> features, size_t num_nodes) const;
  ScanPasses passes_for(uint32_t f) const;
  bool scanned_twice(uint32_t f) const;
  std::vector<uint32_t> columns_scanned_twice() const;
  void find_best_splits(std::span<const uint32_t> features, std::span<const int32_t> expanding,
                        std::span<const GradientPair> gpair);
  std::vector<int32_t> apply_splits(std::span<const int32_t> expanding, RegTree& tree);
  int32_t scan_slot(size_t r, int32_t slot) const { return active_[r] ? slot : -1; }
  // Moves every row of a split node to its child and sums the rows of `children` (the split
  // nodes' children, in order); with `scan_follows`, also writes the rows' slots for the next
  // depth's single-direction scans.
  void reassign_rows(std::span<const int32_t> expanding, std::span<const int32_t> children,
                     const RegTree& tree, std::span<const GradientPair> gpair, bool scan_follows);
  void regroup_columns(std::span<const int32_t> expanding, const RegTree& tree);
  void set_child_weights(std::span<const int32_t> children, const RegTree& tree);
  void make_leaf(int32_t nid, RegTree& tree) const;

  const TrainParam& param_;
  const CscPage& page_;
  const DMatrix& dmat_;
  std::vector<float> col_density_;
  std::vector<int32_t> position_;
  std::vector<uint8_t> active_;
  std::vector<ColNodeState> node_states_;
  // Kept across depths and trees: fresh memory costs page faults every time it is touched.
  RowSlots slots_;
  bool slots_current_ = false;  // slots_ hold the slots of the depth being expanded
  bool scans_by_slot_ = false;  // some column has no groups
  // Positions of the page; filled per tree for the columns without groups only, by the root's
  // scans or before the first scan through slots that needs them.
  UninitializedVector<ColumnPair> column_pairs_;
  std::vector<uint8_t> pairs_filled_;  // per column: column_pairs_ hold this tree's pairs
  std::vector<int32_t> slot_of_;
  ColumnGroups groups_;
  std::vector<uint64_t> goes_left_;  // one bit per row: the side it took at the last depth
  std::vector<uint8_t> listed_;
  SplitEvaluator evaluator_;
  InteractionConstraints constraints_;
  ColumnSampler column_sampler_;
};

}  // namespace kestrum
