// Histogram kernels and the block plan. The kernels are templated once on the bin type and
// dispatched once per build; every bin's sum is formed in row order within a chunk, chunks in
// block order, blocks in index order, which is what makes the result thread-count independent.
#include "tree/hist/histogram.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

#include "error.h"
#include "threading.h"

namespace kestrum {
namespace {

constexpr uint64_t kMaxBlocks = 16;
constexpr uint64_t kMaxBlockBytes = uint64_t{16} << 20;
constexpr uint64_t kFeatureGroupCells = 32767;
// Rows ahead whose index row and pair are prefetched: enough to hide a miss on a child's rows,
// which are ascending but not contiguous.
constexpr uint64_t kPrefetchRows = 32;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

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

// The one place that reads the index layout; `Bin` is the index's stored type.
template <class Bin>
struct IndexView {
  const Bin* index;
  const GHistIndex& gidx;
  const GradientPair* gpair;

  void rows(std::span<GradStats> hist, std::span<const uint32_t> rows) const {
    if (gidx.dense) {
      accumulate_dense(hist.data(), rows, index, gidx.offsets.data(), gidx.row_stride, 0,
                       gidx.row_stride, gpair);
    } else {
      accumulate_sparse(hist.data(), rows, index, gidx.row_ptr.data(), gpair);
    }
  }

  // Chunks block, block + blocks, ... of `rows`.
  void block(std::span<GradStats> hist, std::span<const uint32_t> rows, uint64_t block,
             uint64_t blocks) const {
    const uint64_t chunks = ceil_div(rows.size(), kHistRowChunk);
    for (uint64_t c = block; c < chunks; c += blocks) {
      const uint64_t begin = c * kHistRowChunk;
      this->rows(hist, rows.subspan(begin, std::min(kHistRowChunk, rows.size() - begin)));
    }
  }

  void feature_groups(std::span<GradStats> hist, std::span<const uint32_t> rows, uint64_t block,
                      uint64_t blocks, uint64_t threads) const {
    const uint64_t n_features = gidx.row_stride;
    const uint64_t groups = std::max<uint64_t>(1, std::min<uint64_t>(threads, n_features));
    const uint64_t chunks = ceil_div(rows.size(), kHistRowChunk);
    parallel_for(0, groups, [&](size_t g) {
      const uint64_t f_begin = g * n_features / groups;
      const uint64_t f_end = (g + 1) * n_features / groups;
      for (uint64_t c = block; c < chunks; c += blocks) {
        const uint64_t begin = c * kHistRowChunk;
        accumulate_dense(hist.data(),
                         rows.subspan(begin, std::min(kHistRowChunk, rows.size() - begin)), index,
                         gidx.offsets.data(), n_features, f_begin, f_end, gpair);
      }
    });
  }
};

template <class F>
decltype(auto) with_index_view(const GHistIndex& gidx, std::span<const GradientPair> gpair, F&& f) {
  return gidx.index.visit([&](auto bins) {
    using Bin = typename decltype(bins)::value_type;
    return f(IndexView<Bin>{bins.data(), gidx, gpair.data()});
  });
}

// Block states: not started, being filled, filled.
constexpr uint32_t kBlockFree = 0;
constexpr uint32_t kBlockFilling = 1;
constexpr uint32_t kBlockFilled = 2;

// Takes a block that no task has started; false when one has.
bool claim_block(std::atomic<uint32_t>& state) {
  uint32_t expected = kBlockFree;
  return state.compare_exchange_strong(expected, kBlockFilling, std::memory_order_relaxed);
}

void publish_block(std::atomic<uint32_t>& state) {
  state.store(kBlockFilled, std::memory_order_release);
  state.notify_all();
}

// Waits for a block another task is filling; its sums are visible on return.
void await_block(const std::atomic<uint32_t>& state) {
  for (uint32_t s; (s = state.load(std::memory_order_acquire)) != kBlockFilled;) {
    state.wait(s, std::memory_order_acquire);
  }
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

void build_hist(std::span<GradStats> hist, std::span<const uint32_t> rows, const GHistIndex& gidx,
                std::span<const GradientPair> gpair) {
  with_index_view(gidx, gpair, [&](const auto& view) { view.rows(hist, rows); });
}

void build_dense_feature_groups(std::span<GradStats> hist, std::span<const uint32_t> rows,
                                const GHistIndex& gidx, std::span<const GradientPair> gpair,
                                uint64_t block, uint64_t blocks, uint64_t threads) {
  if (!gidx.dense) fatal("feature groups need a dense index");
  with_index_view(gidx, gpair, [&](const auto& view) {
    view.feature_groups(hist, rows, block, blocks, threads);
  });
}

// A moved-from builder holds no scratch.
HistBuilder::~HistBuilder() {
  for (const std::span<GradStats> block : block_scratch_) store_->give(block);
}

void HistBuilder::build(HistCollection& hists, std::span<const uint64_t> nodes, uint64_t target,
                        const Partitioner& partitioner, const GHistIndex& gidx,
                        std::span<const GradientPair> gpair, bool lossguide) {
  const uint64_t n_bins = hists.n_bins();
  plans_.clear();
  multi_.clear();
  tasks_.clear();
  uint64_t scratch_slots = 0;
  for (const uint64_t nid : nodes) {
    const std::span<const uint32_t> rows = partitioner.node_rows(nid);
    const uint64_t blocks = hist_blocks(rows.size(), n_bins);
    const uint64_t index = plans_.size();
    plans_.push_back({hists.hist(nid, target), rows, blocks, scratch_slots, tasks_.size()});
    if (plans_.back().hist.size() != n_bins) fatal("a node's histogram was allocated");
    if (blocks > 1) multi_.push_back(index);
    scratch_slots += blocks - 1;
    for (uint64_t j = 0; j < blocks; ++j) tasks_.push_back({index, j});
  }
  // A builder serves one collection, so one store and one buffer size.
  if (store_ == nullptr) store_ = &hists.store();
  if (store_ != &hists.store()) fatal("a histogram builder serves one collection");
  // A buffer's contents are unset: the task that uses it zeroes it first.
  while (block_scratch_.size() < scratch_slots) block_scratch_.push_back(store_->take(n_bins));
  // Block j >= 1 of a plan lives in scratch slot first_scratch + j - 1.
  const auto scratch_block = [&](const NodePlan& plan, uint64_t j) {
    return block_scratch_[plan.first_scratch + j - 1];
  };
  if (block_capacity_ < tasks_.size()) {
    block_state_ = std::make_unique<std::atomic<uint32_t>[]>(tasks_.size());
    block_capacity_ = tasks_.size();
  }
  for (uint64_t k = 0; k < tasks_.size(); ++k) {
    block_state_[k].store(kBlockFree, std::memory_order_relaxed);
  }

  const bool group_ok = lossguide && gidx.dense;
  const uint64_t threads = current_num_threads();
  const uint64_t n_features = gidx.row_stride;
  const auto in_groups = [&](const NodePlan& plan) {
    return group_ok && threads >= 2 * plan.blocks &&
           plan.rows.size() * n_features > kFeatureGroupCells;
  };
  const bool any_groups = std::ranges::any_of(plans_, in_groups);
  const uint64_t bin_chunks = ceil_div(n_bins, kHistBinChunk);
  const uint64_t n_blocks = tasks_.size();

  with_index_view(gidx, gpair, [&](const auto& view) {
    const auto fill_block = [&](uint64_t k) {
      const BlockTask& task = tasks_[k];
      const NodePlan& plan = plans_[task.node];
      // Block 0 is the first term of the combination, so it accumulates in place in the node's
      // histogram: the sums are the same and one buffer less is zeroed and copied. Each task
      // zeroes its own block, on the thread about to fill it, so the combination only reads.
      const std::span<GradStats> block =
          task.block == 0 ? plan.hist : scratch_block(plan, task.block);
      zero(block);
      if (in_groups(plan)) {
        view.feature_groups(block, plan.rows, task.block, plan.blocks,
                            ceil_div(threads, plan.blocks));
      } else {
        view.block(block, plan.rows, task.block, plan.blocks);
      }
      publish_block(block_state_[k]);
    };
    const auto combine_chunk = [&](uint64_t k) {
      const NodePlan& plan = plans_[multi_[k / bin_chunks]];
      const uint64_t begin = (k % bin_chunks) * kHistBinChunk;
      const uint64_t end = std::min(begin + kHistBinChunk, n_bins);
      for (uint64_t j = 0; j < plan.blocks; ++j) {
        const uint64_t task = plan.first_task + j;
        if (claim_block(block_state_[task])) {
          fill_block(task);
        } else {
          await_block(block_state_[task]);
        }
        if (j == 0) continue;
        const GradStats* block = scratch_block(plan, j).data();
        for (uint64_t b = begin; b < end; ++b) {
          plan.hist[b].sum_grad += block[b].sum_grad;
          plan.hist[b].sum_hess += block[b].sum_hess;
        }
      }
    };
    auto piece = [&](size_t k) {
      if (k < n_blocks) {
        if (claim_block(block_state_[k])) fill_block(k);
      } else {
        combine_chunk(k - n_blocks);
      }
    };
    const uint64_t pieces = n_blocks + multi_.size() * bin_chunks;
    // Blocks built in feature groups need the pool's idle threads for their inner loops, which a
    // chunk waiting for a block would hold: then the combinations wait for all blocks.
    if (any_groups) {
      parallel_for(0, n_blocks, piece);
      parallel_for(n_blocks, pieces, piece);
      return;
    }
    // Otherwise one loop: the blocks, then the bin chunks of the combinations, so a thread out of
    // blocks starts folding those that are done instead of waiting at a barrier for the slowest.
    // A block is filled by whichever task gets to it first: a chunk that finds one not started
    // fills it itself, so a chunk only ever waits for a block that is being filled, whatever
    // order the pieces run in.
    parallel_for(0, pieces, piece);
  });
}

void subtract_hists(std::span<const HistDifference> differences) {
  if (differences.empty()) return;
  const uint64_t n_bins = differences.front().other.size();
  const uint64_t bin_chunks = ceil_div(n_bins, kHistBinChunk);
  parallel_for(0, differences.size() * bin_chunks, [&](size_t k) {
    const HistDifference& d = differences[k / bin_chunks];
    const uint64_t begin = (k % bin_chunks) * kHistBinChunk;
    const uint64_t end = std::min(begin + kHistBinChunk, n_bins);
    for (uint64_t b = begin; b < end; ++b) {
      d.other[b].sum_grad = d.parent[b].sum_grad - d.built[b].sum_grad;
      d.other[b].sum_hess = d.parent[b].sum_hess - d.built[b].sum_hess;
    }
  });
}

}  // namespace kestrum
