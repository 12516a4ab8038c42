// The exact grower's feature scan: one pass (or two) over each expanding node's value-sorted
// entries of a column, offering every threshold between adjacent distinct values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/stats/gradient_pair.h"
#include "kestrum/tree/constraints.h"
#include "kestrum/tree/exact/groups.h"
#include "kestrum/tree/exact/slots.h"
#include "kestrum/tree/param.h"
#include "kestrum/tree/split_entry.h"
#include "kestrum/tree/split_evaluator.h"

namespace kestrum {

// A row's pair in a column's copy of them: without default values, so that a copy of many
// megabytes is not zeroed before it is filled.
struct ColumnPair {
  float grad;
  float hess;
};

// An expanding node: its id, the sums of its active rows and its own gain (node_gain of those
// sums at its weight), which a split's gain must beat.
struct ScanNode {
  int32_t nid = 0;
  GradStats total;
  float own_gain = 0.0f;
};

// Where a column scanned in one direction has its rows' pairs in its own order: `in_order` once
// they are there, which scans through slots read; `to_fill` while they are not, which a scan of
// the column's one group, the page's column itself, fills as it reads the pairs by row.
struct ColumnPairs {
  std::span<const ColumnPair> in_order;
  std::span<ColumnPair> to_fill;
};

// Everything the scans of one depth share; read only while features are scanned in parallel.
struct ScanContext {
  const TrainParam& param;
  const SplitEvaluator& evaluator;
  const InteractionConstraints& constraints;
  std::span<const GradientPair> gpair;  // indexed by row id
  const RowSlots& slots;  // indexed by row id: -1 for rows inactive or in nodes not expanded
  std::span<const ScanNode> nodes;  // indexed by slot
};

// Which passes one feature's scan runs; forward runs first.
struct ScanPasses {
  bool forward = false;
  bool backward = false;
};

// The best split of feature f for the expanding nodes of slots [first_slot, first_slot +
// best.size()), into `best` in slot order: from the nodes' groups of column f (group g holds the
// active rows of slot g) when `groups` holds f, else from the page's column and pairs.in_order,
// which then runs one pass only and takes every slot at once. Forward candidates send missing
// rows right, backward ones left. Returns whether it filled pairs.to_fill (given only while the
// one group of f is the page's column; a node that may not split on f leaves it unfilled).
bool find_split(const ScanContext& ctx, const ColumnGroups& groups, CscColumn column,
                ColumnPairs pairs, uint32_t f, ScanPasses passes, size_t first_slot,
                std::span<SplitEntry> best);

// Threshold between adjacent distinct values below < above: their f32 midpoint, or `above` when
// the midpoint does not lie in (below, above] (it rounded down onto `below`, or overflowed), so
// that `below` always goes left and `above` right.
float split_threshold(float below, float above);

}  // namespace kestrum
