// Depth loop of the exact grower. The feature scans and the per-row moves run in parallel; row
// sums, the reduction over features, expansions and every random draw stay on the grower's thread
// in a fixed order, so the tree does not depend on the thread count.
#include "kestrum/tree/exact/grower.h"

#include <algorithm>
#include <cmath>

#include "kestrum/algorithm.h"
#include "kestrum/data/fresh_array.h"
#include "kestrum/error.h"
#include "kestrum/sync.h"
#include "kestrum/threading.h"
#include "kestrum/tree/exact/scan.h"
#include "kestrum/tree/growth_limits.h"
#include "kestrum/tree/row_value.h"
#include "kestrum/tree/split_rules.h"

namespace kestrum {
namespace {

// Rows per piece of the per-row loops that touch each row independently.
constexpr size_t kRowChunk = 4096;

// How far ahead of the row it moves a row move prefetches its value.
constexpr size_t kRowsAhead = 16;

// Entries a scan task reads at most, unless one node alone has more.
constexpr uint64_t kScanPieceEntries = 16384;

// How the rows of one node move at the end of a depth.
struct ColNodeDecision {
  enum class Action : uint8_t { Stay, Retire, Split };
  Action action = Action::Stay;
  bool default_left = false;
  uint32_t feature = 0;
  float threshold = 0.0f;
  int32_t child[2] = {-1, -1};       // indexed by whether the row goes left
  int32_t child_slot[2] = {-1, -1};  // the children's slots at the next depth

  // Whether a row with value *v (v null: missing) goes left; picked by arithmetic, since the
  // side a row takes is a coin flip to the branch predictor.
  uint32_t goes_left(const float* v) const {
    const uint32_t present = v != nullptr;
    const float x = *(present != 0 ? v : &threshold);  // the threshold itself is not below it
    return static_cast<uint32_t>(x < threshold) | (~present & 1u & uint32_t{default_left});
  }
};

std::vector<float> densities(const CscPage& page, uint64_t cols, uint64_t rows) {
  std::vector<float> out;
  out.reserve(cols);
  for (uint64_t f = 0; f < cols; ++f) out.push_back(page.density(f, rows));
  return out;
}

}  // namespace

ColMaker::ColMaker(const TrainParam& param, const CscPage& page, const DMatrix& dmat)
    : param_(param),
      page_(page),
      dmat_(dmat),
      col_density_(densities(page, dmat.num_col(), dmat.num_row())),
      position_(dmat.num_row(), 0),
      active_(dmat.num_row(), 1),
      groups_(page, columns_scanned_twice()),
      goes_left_(ceil_div(dmat.num_row(), 64)),
      evaluator_(param.monotone_constraints, dmat.num_col()),
      constraints_(param.interaction_constraints, dmat.num_col()),
      column_sampler_(param) {
  scans_by_slot_ = columns_scanned_twice().size() < dmat.num_col();
}

void ColMaker::reset() {
  std::fill(position_.begin(), position_.end(), 0);
  std::fill(active_.begin(), active_.end(), 1);
  node_states_.clear();
  evaluator_.reset_bounds();
  constraints_.reset();
}

void ColMaker::grow(uint32_t nthread, Mt19937& rng, std::span<const GradientPair> gpair,
                    RegTree& tree) {
  if (gpair.size() < dmat_.num_row()) fatal("the exact grower needs one gradient pair per row");
  const size_t threads = nthread != 0 ? nthread : num_threads();
  std::fill(position_.begin(), position_.end(), 0);
  slots_current_ = false;
  for (size_t r = 0; r < active_.size(); ++r) active_[r] = !(gpair[r].hess < 0.0f);
  if (param_.subsample < 1.0f) {
    const double keep = param_.subsample;
    for (size_t r = 0; r < active_.size(); ++r) {
      if (active_[r] && keep <= rng.next_f64()) active_[r] = 0;
    }
  }
  column_sampler_.reset(static_cast<uint32_t>(dmat_.num_col()), rng);
  pool(threads).install([&] { grow_inner(rng, gpair, tree); });
}

void ColMaker::grow_inner(Mt19937& rng, std::span<const GradientPair> gpair, RegTree& tree) {
  groups_.reset(active_);
  pairs_filled_.assign(dmat_.num_col(), 0);
  if (scans_by_slot_ && column_pairs_.size() != page_.values.size()) {
    resize_fresh(column_pairs_, page_.values.size());
  }
  init_root_stats(gpair, tree);
  ColNodeState& root_state = node_states_[0];
  root_state.weight = evaluator_.calc_weight(param_, 0, root_state.stats);
  root_state.root_gain = node_gain(param_, root_state.stats, root_state.weight);
  const GrowthLimits limits = GrowthLimits::level_by_level(param_);
  if (!limits.children_allowed(0)) {
    make_leaf(0, tree);
  } else {
    std::vector<int32_t> expanding{0};
    for (int32_t depth = 0;;) {
      const auto features = column_sampler_.feature_set(depth, rng);
      find_best_splits(*features, expanding, gpair);
      const std::vector<int32_t> split = apply_splits(expanding, tree);
      ++depth;
      const bool last = !limits.children_allowed(depth);
      std::vector<int32_t> children;
      children.reserve(2 * split.size());
      for (const int32_t n : split) {
        children.push_back(tree.node(n).left);
        children.push_back(tree.node(n).right);
      }
      reassign_rows(expanding, children, tree, gpair, !last);
      if (split.empty()) break;
      set_child_weights(children, tree);
      for (const int32_t n : split) {
        const Node& node = tree.node(n);
        evaluator_.add_split(n, node.left, node.right, node.split_index,
                             node_states_[node.left].weight, node_states_[node.right].weight);
        constraints_.split(n, node.split_index, node.left, node.right);
      }
      if (last) {
        for (const int32_t c : children) make_leaf(c, tree);
        break;
      }
      regroup_columns(expanding, tree);
      expanding = std::move(children);
    }
  }
  for (size_t g = 0; g < tree.num_nodes(); ++g) {
    const ColNodeState& s = node_states_[g];
    tree.stat(g) = NodeStat{s.best.loss_chg, static_cast<float>(s.stats.sum_hess), s.weight};
  }
}

// Once per tree and column, so that the scans of every depth read the pairs in order and only
// the slots, a small array, at random.
void ColMaker::fill_column_pairs(std::span<const uint32_t> features,
                                 std::span<const GradientPair> gpair) {
  std::vector<uint32_t> unfilled;
  for (const uint32_t f : features) {
    if (!groups_.holds(f) && !pairs_filled_[f]) unfilled.push_back(f);
  }
  parallel_for(0, unfilled.size(), [&](size_t i) {
    const uint32_t f = unfilled[i];
    for (uint64_t k = page_.col_ptr[f]; k < page_.col_ptr[f + 1]; ++k) {
      const GradientPair pair = gpair[page_.row_idx[k]];
      column_pairs_[k] = ColumnPair{pair.grad, pair.hess};
    }
  });
  for (const uint32_t f : unfilled) pairs_filled_[f] = 1;
}

ColumnPairs ColMaker::column_pairs(uint32_t f) {
  if (scanned_twice(f)) return {};
  const std::span<ColumnPair> pairs =
      std::span(column_pairs_).subspan(page_.col_ptr[f], page_.col_ptr[f + 1] - page_.col_ptr[f]);
  if (pairs_filled_[f]) return ColumnPairs{pairs, {}};
  return ColumnPairs{{}, pairs};
}

// Every row is at the root: one running sum, kept in registers.
void ColMaker::init_root_stats(std::span<const GradientPair> gpair, const RegTree& tree) {
  const int32_t root[] = {0};
  clear_node_stats(root, tree);
  GradStats sum;
  for (size_t r = 0; r < active_.size(); ++r) {
    if (active_[r]) sum.add(gpair[r]);
  }
  node_states_[0].stats = sum;
}

void ColMaker::clear_node_stats(std::span<const int32_t> nodes, const RegTree& tree) {
  if (node_states_.size() < tree.num_nodes()) node_states_.resize(tree.num_nodes());
  listed_.assign(node_states_.size(), 0);
  for (const int32_t n : nodes) {
    listed_[n] = 1;
    ColNodeState& s = node_states_[n];
    s.stats = GradStats{};
    s.best = SplitEntry{};
    s.root_gain = 0.0f;
  }
}

void ColMaker::add_to_node_stats(size_t begin, size_t end, std::span<const GradientPair> gpair) {
  for (size_t r = begin; r < end; ++r) {
    if (active_[r] && listed_[position_[r]]) node_states_[position_[r]].stats.add(gpair[r]);
  }
}

// Each feature's scan cut into pieces of whole nodes where the column has groups, the largest
// first: even tasks keep every thread busy to the end of the depth.
std::vector<ColMaker::ScanPiece> ColMaker::scan_pieces(std::span<const uint32_t> features,
                                                       size_t num_nodes) const {
  std::vector<ScanPiece> pieces;
  std::vector<GroupPiece> cut;
  for (size_t i = 0; i < features.size(); ++i) {
    const uint32_t f = features[i];
    if (!groups_.holds(f)) {
      pieces.push_back(ScanPiece{i, GroupPiece{0, num_nodes, page_.column(f).size()}});
      continue;
    }
    cut.clear();
    groups_.cut_pieces(f, kScanPieceEntries, cut);
    for (const GroupPiece& p : cut) pieces.push_back(ScanPiece{i, p});
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const ScanPiece& a, const ScanPiece& b) {
    return a.groups.entries > b.groups.entries;
  });
  return pieces;
}

ScanPasses ColMaker::passes_for(uint32_t f) const {
  switch (param_.default_direction) {
    case DefaultDirection::Right:
      return {.forward = true, .backward = false};
    case DefaultDirection::Left:
      return {.forward = false, .backward = true};
    case DefaultDirection::Learn:
      break;
  }
  const CscColumn column = page_.column(f);
  const bool indicator = column.size() != 0 && column.values.front() == column.values.back();
  return {.forward = param_.opt_dense_col > col_density_[f] && !indicator, .backward = true};
}

bool ColMaker::scanned_twice(uint32_t f) const {
  const ScanPasses passes = passes_for(f);
  return passes.forward && passes.backward;
}

// A node's own group saves a scan the slot lookup and the accumulator in memory for every entry;
// that repays regrouping the column after every depth when it is scanned twice, not once.
std::vector<uint32_t> ColMaker::columns_scanned_twice() const {
  std::vector<uint32_t> out;
  for (uint32_t f = 0; f < col_density_.size(); ++f) {
    if (scanned_twice(f)) out.push_back(f);
  }
  return out;
}

void ColMaker::find_best_splits(std::span<const uint32_t> features,
                                std::span<const int32_t> expanding,
                                std::span<const GradientPair> gpair) {
  std::vector<ScanNode> nodes;
  nodes.reserve(expanding.size());
  slot_of_.assign(node_states_.size(), -1);
  for (size_t i = 0; i < expanding.size(); ++i) {
    const ColNodeState& s = node_states_[expanding[i]];
    slot_of_[expanding[i]] = static_cast<int32_t>(i);
    nodes.push_back(ScanNode{expanding[i], s.stats, s.root_gain});
  }
  const bool any_by_slot =
      std::any_of(features.begin(), features.end(), [&](uint32_t f) { return !groups_.holds(f); });
  if (any_by_slot) fill_column_pairs(features, gpair);
  if (any_by_slot && !slots_current_) {
    slots_.prepare(position_.size(), nodes.size());
    slots_.visit([&](auto slots) {
      parallel_for_chunks(slots.size(), kRowChunk, [&](size_t, size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
          slots[r] = static_cast<typename decltype(slots)::element_type>(
              scan_slot(r, slot_of_[position_[r]]));
        }
      });
    });
  }
  const ScanContext ctx{param_, evaluator_, constraints_, gpair, slots_, nodes};
  const std::vector<ScanPiece> pieces = scan_pieces(features, nodes.size());
  std::vector<std::vector<SplitEntry>> per_feature(features.size(),
                                                   std::vector<SplitEntry>(nodes.size()));
  std::vector<uint8_t> filled(pieces.size(), 0);  // by piece: the pairs it filled
  parallel_for(0, pieces.size(), [&](size_t i) {
    const ScanPiece& p = pieces[i];
    const uint32_t f = features[p.feature];
    const std::span<SplitEntry> best(per_feature[p.feature]);
    filled[i] =
        find_split(ctx, groups_, page_.column(f), column_pairs(f), f, passes_for(f), p.groups.first,
                   best.subspan(p.groups.first, p.groups.last - p.groups.first));
  });
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (filled[i]) pairs_filled_[features[pieces[i].feature]] = 1;
  }
  for (const std::vector<SplitEntry>& entries : per_feature) {
    for (size_t slot = 0; slot < entries.size(); ++slot) {
      if (!joins_node_best(entries[slot])) continue;
      node_states_[expanding[slot]].best.update(entries[slot]);
    }
  }
}

std::vector<int32_t> ColMaker::apply_splits(std::span<const int32_t> expanding, RegTree& tree) {
  std::vector<int32_t> split;
  for (const int32_t n : expanding) {
    const ColNodeState& s = node_states_[n];
    if (!(s.best.loss_chg > kMinSplitLossChange)) {
      make_leaf(n, tree);
      continue;
    }
    const float wl = evaluator_.calc_weight(param_, n, s.best.left_sum);
    const float wr = evaluator_.calc_weight(param_, n, s.best.right_sum);
    tree.expand_node(n, {.split_index = s.best.split_index(),
                         .default_left = s.best.default_left(),
                         .split_cond = s.best.split_value,
                         .base_weight = s.weight,
                         .left_leaf = wl * param_.eta,
                         .right_leaf = wr * param_.eta,
                         .loss_chg = s.best.loss_chg,
                         .sum_hess = static_cast<float>(s.stats.sum_hess),
                         .left_hess = static_cast<float>(s.best.left_sum.sum_hess),
                         .right_hess = static_cast<float>(s.best.right_sum.sum_hess)});
    split.push_back(n);
  }
  return split;
}

void ColMaker::reassign_rows(std::span<const int32_t> expanding, std::span<const int32_t> children,
                             const RegTree& tree, std::span<const GradientPair> gpair,
                             bool scan_follows) {
  using Action = ColNodeDecision::Action;
  std::vector<ColNodeDecision> decisions(node_states_.size());
  int32_t next_slot = 0;
  for (const int32_t n : expanding) {
    const Node& node = tree.node(n);
    ColNodeDecision& d = decisions[n];
    if (node.left == -1) {
      d.action = Action::Retire;
      continue;
    }
    // Indexed by whether a row goes left: the right child first.
    d = ColNodeDecision{.action = Action::Split,
                        .default_left = node.default_left,
                        .feature = node.split_index,
                        .threshold = node.split_cond,
                        .child = {node.right, node.left},
                        .child_slot = {next_slot + 1, next_slot}};
    next_slot += 2;
  }
  // The next scan's slots come along with the moves instead of in a pass of their own.
  const bool write_slots = scan_follows && scans_by_slot_;
  if (write_slots) slots_.prepare(position_.size(), static_cast<size_t>(next_slot));
  slots_current_ = write_slots;
  slots_.visit([&](auto slots) {
    using Slot = typename decltype(slots)::element_type;
    const uint64_t num_col = dmat_.num_col();
    // Each row moves on its own, so the chunks may run in any order; a chunk owns whole words of
    // the side bits.
    static_assert(kRowChunk % 64 == 0);
    const auto move_rows = [&](size_t chunk) {
      const size_t begin = chunk * kRowChunk;
      const size_t end = std::min(begin + kRowChunk, position_.size());
      std::fill(goes_left_.begin() + begin / 64, goes_left_.begin() + ceil_div(end, 64), 0);
      for (size_t r = begin; r < end; ++r) {
        // Rows read values of different features, too irregular for the hardware to fetch ahead.
        if (r + kRowsAhead < end) {
          const size_t ahead = r + kRowsAhead;
          prefetch_value(dmat_.row(ahead), decisions[position_[ahead]].feature);
        }
        const ColNodeDecision& d = decisions[position_[r]];
        int32_t slot = -1;
        if (d.action == Action::Retire) {
          active_[r] = 0;
        } else if (d.action == Action::Split) {
          const uint32_t left = d.goes_left(find_value(dmat_.row(r), d.feature, num_col));
          position_[r] = d.child[left];
          slot = d.child_slot[left];
          goes_left_[r / 64] |= uint64_t{left} << (r % 64);
        }
        if (write_slots) slots[r] = static_cast<Slot>(scan_slot(r, slot));
      }
    };
    // The children's sums must add rows in row order, so one task adds them chunk by chunk right
    // behind the moves instead of after them all: it moves every chunk that no other task has
    // taken yet itself and waits only for chunks being moved.
    const size_t chunks = ceil_div(position_.size(), kRowChunk);
    std::vector<SharedTask> moved(chunks);
    const auto take_and_move = [&](size_t chunk) {
      if (!moved[chunk].take()) return false;
      move_rows(chunk);
      moved[chunk].finish();
      return true;
    };
    parallel_for(0, chunks + 1, [&](size_t i) {
      if (i > 0) {
        take_and_move(i - 1);
        return;
      }
      clear_node_stats(children, tree);
      for (size_t chunk = 0; chunk < chunks; ++chunk) {
        if (!take_and_move(chunk)) moved[chunk].wait();
        const size_t begin = chunk * kRowChunk;
        add_to_node_stats(begin, std::min(begin + kRowChunk, position_.size()), gpair);
      }
    });
  });
}

// The children of the i-th split node of `expanding` are the next depth's slots 2i and 2i + 1,
// and the groups of nodes that became leaves are dropped.
void ColMaker::regroup_columns(std::span<const int32_t> expanding, const RegTree& tree) {
  std::vector<int32_t> child(expanding.size(), -1);
  int32_t splits = 0;
  for (size_t slot = 0; slot < expanding.size(); ++slot) {
    if (tree.node(expanding[slot]).left != -1) child[slot] = splits++;
  }
  groups_.split(child, goes_left_);
}

void ColMaker::set_child_weights(std::span<const int32_t> children, const RegTree& tree) {
  for (const int32_t c : children) {
    ColNodeState& s = node_states_[c];
    s.weight = evaluator_.calc_weight(param_, tree.node(c).parent, s.stats);
    s.root_gain = node_gain(param_, s.stats, s.weight);
  }
}

void ColMaker::make_leaf(int32_t nid, RegTree& tree) const {
  tree.set_leaf_value(nid, node_states_[nid].weight * param_.eta);
}

}  // namespace kestrum
