// Histogram kernels and the block plan. The kernels are templated once on the bin type and
// dispatched once per build; every bin's sum is formed in row order within a chunk, chunks in
// block order, blocks in index order, which is what makes the result thread-count independent.
#include "kestrum/tree/hist/histogram.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kestrum/algorithm.h"
#include "kestrum/error.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

constexpr uint64_t kMaxBlocks = 16;
constexpr uint64_t kMaxBlockBytes = uint64_t{16} << 20;
// A loss-guided node is cut into feature groups of at least this many cells: late in a tree the
// one node being built is small, and the threads have nothing else to do.
constexpr uint64_t kMinLeafwiseUnitCells = 4096;
// A block cut into feature groups gives units of at least kMinUnitCells cells and
// kMinGroupFeatures features, so that each row's fixed costs stay spread over many cells.
constexpr uint64_t kMinUnitCells = 16384;
constexpr uint64_t kMinGroupFeatures = 8;
// Rows ahead whose index row and pair are prefetched: enough to hide a miss on a child's rows,
// which are ascending but not contiguous.
constexpr uint64_t kPrefetchRows = 32;

struct Pair64 {
  double grad;
  double hess;
};

inline Pair64 widen(const GradientPair& p) {
  return {static_cast<double>(p.grad), static_cast<double>(p.hess)};
}

// Hides `p` from the optimizer, which would otherwise fold a feature's base into every cell's
// address and spend two more instructions per cell recomputing it.
template <class T>
inline T* opaque(T* p) {
  asm("" : "+r"(p));
  return p;
}

inline void add(GradStats& e, Pair64 p) {
  e.sum_grad += p.grad;
  e.sum_hess += p.hess;
}

// Features [f_begin, f_end) of the listed rows of a dense index. Rows go eight at a time so that
// one load of a feature's offset and one loop step serve eight cells; within a feature the rows
// are added in order, so every bin still sums its rows in row order.
template <class Bin>
void accumulate_dense(GradStats* hist, std::span<const uint32_t> rows, const Bin* index,
                      const uint32_t* offsets, uint64_t stride, uint64_t f_begin, uint64_t f_end,
                      const GradientPair* gpair) {
  // No features (a matrix without columns) means nothing to add and no bins to touch ahead.
  if (f_begin == f_end) return;
  constexpr uint64_t kStep = 8;
  const uint64_t n = rows.size();
  // Rows ahead are touched before they are needed; a row's bins may straddle two cache lines.
  const uint64_t ahead = n > kPrefetchRows + kStep ? n - kPrefetchRows - kStep : 0;
  uint64_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    if (i < ahead) {
      for (uint64_t k = i + kPrefetchRows; k < i + kPrefetchRows + kStep; ++k) {
        const Bin* bins = index + uint64_t{rows[k]} * stride;
        __builtin_prefetch(bins + f_begin);
        __builtin_prefetch(bins + f_end - 1);
        __builtin_prefetch(gpair + rows[k]);
      }
    }
    Pair64 pairs[kStep];
    const Bin* bins[kStep];
    for (uint64_t u = 0; u < kStep; ++u) {
      pairs[u] = widen(gpair[rows[i + u]]);
      bins[u] = index + uint64_t{rows[i + u]} * stride;
    }
    for (uint64_t f = f_begin; f < f_end; ++f) {
      GradStats* const base = opaque(hist + offsets[f]);
      for (uint64_t u = 0; u < kStep; ++u) add(base[bins[u][f]], pairs[u]);
    }
  }
  for (; i < n; ++i) {
    const Pair64 p = widen(gpair[rows[i]]);
    const Bin* a = index + uint64_t{rows[i]} * stride;
    for (uint64_t f = f_begin; f < f_end; ++f) add(hist[offsets[f] + a[f]], p);
  }
}

// The stored entries of the listed rows of a sparse index, whose bins are global.
template <class Bin>
void accumulate_sparse(GradStats* hist, std::span<const uint32_t> rows, const Bin* index,
                       const uint64_t* row_ptr, const GradientPair* gpair) {
  const uint64_t n = rows.size();
  const auto row_step = [&](uint32_t r) {
    const Pair64 p = widen(gpair[r]);
    const uint64_t end = row_ptr[r + 1];
    for (uint64_t k = row_ptr[r]; k < end; ++k) add(hist[index[k]], p);
  };
  // Two stages: a row's offsets are fetched twice as far ahead as its bins, which need them.
  const uint64_t far = 2 * kPrefetchRows;
  const uint64_t ahead = n > far ? n - far : 0;
  uint64_t i = 0;
  for (; i < ahead; ++i) {
    __builtin_prefetch(row_ptr + rows[i + far]);
    const uint32_t next = rows[i + kPrefetchRows];
    __builtin_prefetch(index + row_ptr[next]);
    __builtin_prefetch(gpair + next);
    row_step(rows[i]);
  }
  for (; i < n; ++i) row_step(rows[i]);
}

// Group g of `groups` even groups of the index's features, and the bins they own: a group's
// bins are its own, so groups fill one histogram side by side and each bin keeps its row order.
IndexRange feature_group(uint64_t g, uint64_t groups, uint64_t n_features) {
  return {g * n_features / groups, (g + 1) * n_features / groups};
}

IndexRange group_bins(const GHistIndex& gidx, IndexRange features, uint64_t n_bins) {
  if (!gidx.dense) return {0, n_bins};
  const auto first_bin = [&](uint64_t f) { return f < gidx.row_stride ? gidx.offsets[f] : n_bins; };
  return {first_bin(features.begin), first_bin(features.end)};
}

// The one place that reads the index layout; `Bin` is the index's stored type.
template <class Bin>
struct IndexView {
  const Bin* index;
  const GHistIndex& gidx;
  const GradientPair* gpair;

  // The listed rows; of a dense index only the given features.
  void rows(std::span<GradStats> hist, std::span<const uint32_t> rows, IndexRange features) const {
    if (gidx.dense) {
      accumulate_dense(hist.data(), rows, index, gidx.offsets.data(), gidx.row_stride,
                       features.begin, features.end, gpair);
    } else {
      accumulate_sparse(hist.data(), rows, index, gidx.row_ptr.data(), gpair);
    }
  }

  // Chunks block, block + blocks, ... of `rows`.
  void block(std::span<GradStats> hist, std::span<const uint32_t> rows, uint64_t block,
             uint64_t blocks, IndexRange features) const {
    const uint64_t chunks = ceil_div(rows.size(), kHistRowChunk);
    for (uint64_t c = block; c < chunks; c += blocks) {
      const uint64_t begin = c * kHistRowChunk;
      this->rows(hist, rows.subspan(begin, std::min(kHistRowChunk, rows.size() - begin)), features);
    }
  }
};

template <class F>
decltype(auto) with_index_view(const GHistIndex& gidx, std::span<const GradientPair> gpair, F&& f) {
  return gidx.index.visit([&](auto bins) {
    using Bin = typename decltype(bins)::value_type;
    return f(IndexView<Bin>{bins.data(), gidx, gpair.data()});
  });
}

// All-zero bytes are +0.0 in both sums. memset writes whole lines at a time, where the element
// loop stored 16 bytes per step; at many threads, on blocks last read by other cores, it took
// about twice as long. A histogram of no bins may have no storage at all, which memset refuses.
static_assert(std::is_trivially_copyable_v<GradStats>);
void zero(std::span<GradStats> hist) {
  if (!hist.empty()) std::memset(static_cast<void*>(hist.data()), 0, hist.size_bytes());
}

}  // namespace

HistCollection::HistCollection(uint64_t n_bins, uint64_t n_targets, uint64_t max_cached,
                               HistStore* store)
    : own_store_(store == nullptr ? std::make_unique<HistStore>(0) : nullptr),
      store_(store == nullptr ? own_store_.get() : store),
      n_bins_(n_bins),
      n_targets_(std::max<uint64_t>(n_targets, 1)),
      max_cached_(max_cached) {}

// A moved-from collection holds no slots and no pool, so it gives nothing back.
HistCollection::~HistCollection() {
  for (const std::span<GradStats> buffer : hists_) free(buffer);
  for (const std::span<GradStats> buffer : pool_) free(buffer);
}

void HistCollection::free(std::span<GradStats> buffer) {
  if (!buffer.empty()) store_->give(buffer);
}

void HistCollection::allocate(uint64_t nid) {
  const uint64_t needed = n_targets_ * (nid + 1);
  if (hists_.size() < needed) hists_.resize(needed);
  for (uint64_t t = 0; t < n_targets_; ++t) {
    std::span<GradStats>& slot = hists_[nid * n_targets_ + t];
    if (slot.size() == n_bins_) continue;
    if (!pool_.empty()) {
      slot = pool_.back();
      pool_.pop_back();
    } else {
      slot = store_->take(n_bins_);
    }
  }
}

void HistCollection::release(uint64_t nid) {
  for (uint64_t t = 0; t < n_targets_; ++t) {
    const uint64_t s = nid * n_targets_ + t;
    if (s >= hists_.size() || hists_[s].empty()) continue;
    const std::span<GradStats> buffer = std::exchange(hists_[s], {});
    if (pool_.size() < max_cached_) {
      pool_.push_back(buffer);
    } else {
      free(buffer);
    }
  }
}

void HistCollection::release_all() {
  for (uint64_t nid = 0; nid * n_targets_ < hists_.size(); ++nid) release(nid);
  hists_.clear();
}

void HistCollection::hand_over(uint64_t from, uint64_t to) {
  if (from == to) fatal("a node hands its histogram to itself");
  release(to);
  const uint64_t needed = n_targets_ * (std::max(from, to) + 1);
  if (hists_.size() < needed) hists_.resize(needed);
  for (uint64_t t = 0; t < n_targets_; ++t) {
    hists_[to * n_targets_ + t] = std::exchange(hists_[from * n_targets_ + t], {});
  }
}

std::span<GradStats> HistCollection::hist(uint64_t nid, uint64_t t) {
  const uint64_t s = nid * n_targets_ + t;
  return s < hists_.size() ? hists_[s] : std::span<GradStats>();
}

std::span<const GradStats> HistCollection::hist(uint64_t nid, uint64_t t) const {
  const uint64_t s = nid * n_targets_ + t;
  return s < hists_.size() ? hists_[s] : std::span<const GradStats>();
}

uint64_t hist_blocks(uint64_t rows, uint64_t n_bins) {
  const uint64_t bytes = std::max<uint64_t>(n_bins * sizeof(GradStats), 1);
  const uint64_t cap = bytes > kMaxBlockBytes ? 1 : std::max<uint64_t>(1, kMaxBlockBytes / bytes);
  const uint64_t chunks = std::max<uint64_t>(ceil_div(rows, kHistRowChunk), 1);
  return std::min({kMaxBlocks, chunks, cap});
}

uint64_t hist_bin_chunks(uint64_t n_bins) { return ceil_div(n_bins, kHistBinChunk); }

IndexRange bin_chunk(uint64_t c, uint64_t n_bins) {
  return {c * kHistBinChunk, std::min((c + 1) * kHistBinChunk, n_bins)};
}

void build_hist(std::span<GradStats> hist, std::span<const uint32_t> rows, const GHistIndex& gidx,
                std::span<const GradientPair> gpair) {
  with_index_view(gidx, gpair, [&](const auto& view) {
    view.rows(hist, rows, {0, gidx.row_stride});
  });
}

uint64_t group_count(uint64_t threads, uint64_t n_features) {
  return std::max<uint64_t>(1, std::min(threads, n_features));
}

void build_dense_feature_groups(std::span<GradStats> hist, std::span<const uint32_t> rows,
                                const GHistIndex& gidx, std::span<const GradientPair> gpair,
                                uint64_t block, uint64_t blocks, uint64_t threads) {
  if (!gidx.dense) fatal("feature groups need a dense index");
  const uint64_t n_features = gidx.row_stride;
  const uint64_t groups = group_count(threads, n_features);
  with_index_view(gidx, gpair, [&](const auto& view) {
    parallel_for(0, groups, [&](size_t g) {
      view.block(hist, rows, block, blocks, feature_group(g, groups, n_features));
    });
  });
}

// A moved-from builder holds no scratch.
HistBuilder::~HistBuilder() {
  for (const std::span<GradStats> block : block_scratch_) store_->give(block);
}

// Loss-guided growth, one node at a time, cuts a node's blocks among the threads it leaves idle.
// Otherwise a block is filled whole while the work after it, `cells_after`, keeps every thread busy
// for a block's time; the blocks after that are cut finer and finer, so that threads slowed by
// others hand the last work to the rest, yet each row is split only near the end.
uint64_t HistBuilder::groups_for(const NodePlan& plan, const GHistIndex& gidx, uint64_t threads,
                                 uint64_t cells_after, bool lossguide) {
  const uint64_t n_features = gidx.row_stride;
  if (!gidx.dense || threads < 2) return 1;
  const uint64_t cells = plan.rows.size() * n_features;
  if (lossguide && threads >= 2 * plan.blocks) {
    return std::clamp<uint64_t>(cells / kMinLeafwiseUnitCells, 1,
                                group_count(ceil_div(threads, plan.blocks), n_features));
  }
  const uint64_t block_cells = cells / plan.blocks;
  const uint64_t busy = threads * block_cells;
  if (cells_after >= busy) return 1;
  const uint64_t finest = std::min(n_features / kMinGroupFeatures, block_cells / kMinUnitCells);
  return std::clamp<uint64_t>(ceil_div(busy, std::max<uint64_t>(cells_after, 1)), 1,
                              std::max<uint64_t>(finest, 1));
}

void HistBuilder::build(HistCollection& hists, std::span<const uint64_t> nodes, uint64_t target,
                        const Partitioner& partitioner, const GHistIndex& gidx,
                        std::span<const GradientPair> gpair, bool lossguide) {
  plan(hists, nodes, target, partitioner, gidx, gpair, lossguide);
  parallel_for(0, units_.size(), [&](size_t k) { fill(k); });
  const uint64_t chunks = hist_bin_chunks(n_bins_);
  parallel_for(0, folded_.size() * chunks, [&](size_t k) {
    const uint64_t node = folded_[k / chunks];
    for (uint64_t j = 1; j < plans_[node].blocks; ++j) {
      add_block(node, j, bin_chunk(k % chunks, n_bins_));
    }
  });
}

IndexRange HistBuilder::block_units(uint64_t node, uint64_t j) const {
  const uint64_t b = plans_[node].first_block + j;
  return {block_units_[b], block_units_[b + 1]};
}

// Block j >= 1 of a plan lives in scratch slot first_scratch + j - 1.
std::span<GradStats> HistBuilder::block_of(const NodePlan& plan, uint64_t j) const {
  return j == 0 ? plan.hist : block_scratch_[plan.first_scratch + j - 1];
}

// Block 0 accumulates in place in the node's histogram, as the first term of the sum, so one
// buffer less is zeroed and added. Each unit zeroes its own bins, on the thread about to fill them.
void HistBuilder::fill(uint64_t k) const {
  const FillUnit& unit = units_[k];
  const NodePlan& plan = plans_[unit.node];
  const std::span<GradStats> block = block_of(plan, unit.block);
  zero(block.subspan(unit.bins.begin, unit.bins.end - unit.bins.begin));
  with_index_view(*gidx_, gpair_, [&](const auto& view) {
    view.block(block, plan.rows, unit.block, plan.blocks, unit.features);
  });
}

void HistBuilder::add_block(uint64_t node, uint64_t j, IndexRange bins) const {
  const NodePlan& plan = plans_[node];
  const GradStats* block = block_of(plan, j).data();
  for (uint64_t b = bins.begin; b < bins.end; ++b) {
    plan.hist[b].sum_grad += block[b].sum_grad;
    plan.hist[b].sum_hess += block[b].sum_hess;
  }
}

void HistBuilder::plan(HistCollection& hists, std::span<const uint64_t> nodes, uint64_t target,
                       const Partitioner& partitioner, const GHistIndex& gidx,
                       std::span<const GradientPair> gpair, bool lossguide) {
  const uint64_t n_bins = hists.n_bins();
  n_bins_ = n_bins;
  gidx_ = &gidx;
  gpair_ = gpair;
  plans_.clear();
  folded_.clear();
  units_.clear();
  block_units_.clear();
  uint64_t scratch_slots = 0;
  uint64_t cells_after = 0;
  for (const uint64_t nid : nodes) {
    const std::span<const uint32_t> rows = partitioner.node_rows(nid);
    const uint64_t blocks = hist_blocks(rows.size(), n_bins);
    const uint64_t folded_index = folded_.size();
    if (blocks > 1) folded_.push_back(plans_.size());
    plans_.push_back({hists.hist(nid, target), rows, blocks, scratch_slots, 0, folded_index});
    if (plans_.back().hist.size() != n_bins) fatal("a node's histogram was allocated");
    scratch_slots += blocks - 1;
    cells_after += rows.size() * gidx.row_stride;
  }
  // Blocks may be filled in feature groups: a group's bins are its own, so the sums are those of
  // whole blocks.
  const uint64_t threads = current_num_threads();
  for (uint64_t i = 0; i < plans_.size(); ++i) {
    NodePlan& plan = plans_[i];
    plan.first_block = block_units_.size();
    const uint64_t block_cells = plan.rows.size() * gidx.row_stride / plan.blocks;
    for (uint64_t j = 0; j < plan.blocks; ++j) {
      cells_after -= std::min(cells_after, block_cells);
      const uint64_t groups = groups_for(plan, gidx, threads, cells_after, lossguide);
      block_units_.push_back(units_.size());
      for (uint64_t g = 0; g < groups; ++g) {
        const IndexRange features = feature_group(g, groups, gidx.row_stride);
        units_.push_back({i, j, features, group_bins(gidx, features, n_bins)});
      }
    }
  }
  block_units_.push_back(units_.size());
  // A builder serves one collection, so one store and one buffer size.
  if (store_ == nullptr) store_ = &hists.store();
  if (store_ != &hists.store()) fatal("a histogram builder serves one collection");
  // A buffer's contents are unset: the unit that uses it zeroes its bins first.
  while (block_scratch_.size() < scratch_slots) block_scratch_.push_back(store_->take(n_bins));
}

}  // namespace kestrum
