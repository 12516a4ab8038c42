// Per-node gradient histograms of the histogram grower: the collection that stores and recycles
// their buffers, and the builders that fill them from the binned matrix, in 4096-row chunks
// combined in a fixed order so that the sums never depend on the thread count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrum/data/gradient_index.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/threading.h"
#include "kestrum/tree/hist/hist_store.h"
#include "kestrum/tree/hist/partitioner.h"
#include "kestrum/tree/param.h"

namespace kestrum {

// One entry per global bin of the cuts.
using Histogram = std::vector<GradStats>;

// The histograms of the nodes, slot node * n_targets + target, and a pool of spare buffers.
// Buffers come from `store` (else from a store of the collection's own, one allocation per
// buffer) and go back to it when freed; a borrowed store must outlive the collection.
class HistCollection {
 public:
  HistCollection(uint64_t n_bins, uint64_t n_targets, uint64_t max_cached,
                 HistStore* store = nullptr);
  HistCollection(HistCollection&&) noexcept = default;
  HistCollection& operator=(HistCollection&&) = delete;
  ~HistCollection();

  // Gives every target of `nid` a buffer of n_bins entries, reusing a pooled one (old contents
  // kept) before taking one whose entries are unset from the store.
  void allocate(uint64_t nid);
  // Empties the node's slots; their buffers go to the pool while it holds fewer than max_cached.
  void release(uint64_t nid);
  // Releases every slot and drops them all.
  void release_all();
  // Moves the buffers of `from` into the slots of `to` (whose own are released), leaving `from`
  // without any: a node whose histogram is no longer read lends its buffer to a new one.
  void hand_over(uint64_t from, uint64_t to);

  // The node's histogram of target t; empty when the node has none.
  std::span<GradStats> hist(uint64_t nid, uint64_t t = 0);
  std::span<const GradStats> hist(uint64_t nid, uint64_t t = 0) const;

  uint64_t n_bins() const { return n_bins_; }
  uint64_t n_targets() const { return n_targets_; }
  uint64_t pooled() const { return pool_.size(); }
  HistStore& store() { return *store_; }

 private:
  void free(std::span<GradStats> buffer);

  std::unique_ptr<HistStore> own_store_;
  HistStore* store_;
  std::vector<std::span<GradStats>> hists_;
  std::vector<std::span<GradStats>> pool_;
  uint64_t n_bins_;
  uint64_t n_targets_;
  uint64_t max_cached_;
};

// Rows per chunk of histogram building, and bins per chunk of combining and subtracting.
inline constexpr uint64_t kHistRowChunk = 4096;
inline constexpr uint64_t kHistBinChunk = 2048;

// Blocks a node of `rows` rows is built in: one per 4096 rows, at most 16, and never more than
// 16 MiB of block histograms.
uint64_t hist_blocks(uint64_t rows, uint64_t n_bins);

// Adds the pairs of `rows`, in order, into `hist`.
void build_hist(std::span<GradStats> hist, std::span<const uint32_t> rows, const GHistIndex& gidx,
                std::span<const GradientPair> gpair);

// Adds the rows of block j of `blocks` (the 4096-row chunks j, j + blocks, ...) of a dense index
// into `hist`, with the features cut into min(threads, F) groups built in parallel. Gives the same
// sums as build_hist over the same chunks.
void build_dense_feature_groups(std::span<GradStats> hist, std::span<const uint32_t> rows,
                                const GHistIndex& gidx, std::span<const GradientPair> gpair,
                                uint64_t block, uint64_t blocks, uint64_t threads);

// A half-open range of features or of bins.
struct IndexRange {
  uint64_t begin;
  uint64_t end;
};

// Work that runs in the same parallel loop as a build, after all of the build's own pieces have
// been handed out: `run(context, k)` for every k in [0, count). It may wait for bins through
// `HistBuilder::wait_bins`, since whatever it waits for is already under way.
// `ready(context, node, bins)`, when set, is called on the thread that made bins `bins` of node
// `node` final, while they are still in its cache. Followers [0, leading) are handed out before
// the build's own pieces instead, and must not wait for bins.
struct BuildFollowers {
  size_t count = 0;
  void (*run)(void* context, size_t k) = nullptr;
  void (*ready)(void* context, uint64_t node, IndexRange bins) = nullptr;
  void* context = nullptr;
  size_t leading = 0;
};

// Followers on an object with `run(k)` and `ready(node, bins)`, which must outlive the build.
template <class F>
BuildFollowers followers_of(size_t count, F& f, size_t leading = 0) {
  return {count, [](void* c, size_t k) { static_cast<F*>(c)->run(k); },
          [](void* c, uint64_t node, IndexRange bins) { static_cast<F*>(c)->ready(node, bins); },
          const_cast<void*>(static_cast<const void*>(&f)), leading};
}

// Builds whole node histograms from the partitioner's row ranges. The block scratch is one
// buffer per block beyond a node's first, taken from the collection's store as batches need more
// and given back when the builder goes, so a fit's growers reuse the same pages. Serves one
// collection, which must outlive it.
class HistBuilder {
 public:
  HistBuilder() = default;
  HistBuilder(HistBuilder&&) noexcept = default;
  HistBuilder& operator=(HistBuilder&&) = delete;
  ~HistBuilder();

  // Builds target `target` of every listed node (slots allocated beforehand) from `gpair`, one pair
  // per row. On a dense index with several threads, blocks may be filled in feature groups, which
  // changes no sum. `followers` run in the same loop, after the build's pieces.
  void build(HistCollection& hists, std::span<const uint64_t> nodes, uint64_t target,
             const Partitioner& partitioner, const GHistIndex& gidx,
             std::span<const GradientPair> gpair, bool lossguide, BuildFollowers followers = {});

  // From a follower of the running build: returns once bins `bins` of node `node` (a position in
  // the build's `nodes`) hold their final sums, which are then visible to the caller.
  void wait_bins(uint64_t node, IndexRange bins) const;

 private:
  struct NodePlan {
    std::span<GradStats> hist;
    std::span<const uint32_t> rows;
    uint64_t blocks;
    uint64_t first_scratch;
    uint64_t first_block;  // block j's units run from block_units_[first_block + j] to the next
    uint64_t first_fold;   // bin chunk c is combined through folds_[first_fold + c]
  };
  // Who is adding blocks into one bin chunk of a node, and the next block to add.
  struct alignas(64) FoldCursor {
    SpinLock busy;
    std::atomic<uint32_t> next{0};
    SharedTask complete;  // finished once every block is in
  };
  // One group of features of one block: the unit of work that one thread fills.
  struct FillUnit {
    uint64_t node;  // position in plans_
    uint64_t block;
    IndexRange features;
    IndexRange bins;
  };

  void plan(HistCollection& hists, std::span<const uint64_t> nodes, uint64_t target,
            const Partitioner& partitioner, const GHistIndex& gidx, bool lossguide);
  template <class View>
  void fill_and_fold(const View& view, uint64_t n_bins, BuildFollowers followers);
  // Calls `f(unit)` for the units of block j of `plan` whose bins meet bin chunk c.
  template <class F>
  void for_units_of(const NodePlan& plan, uint64_t j, uint64_t c, F&& f) const;
  uint64_t n_bins_ = 0;
  static uint64_t groups_for(const NodePlan& plan, const GHistIndex& gidx, uint64_t threads,
                             uint64_t cells_after, bool lossguide);

  HistStore* store_ = nullptr;  // where the scratch buffers came from
  std::vector<std::span<GradStats>> block_scratch_;
  std::vector<NodePlan> plans_;
  std::vector<uint64_t> multi_;  // plans built in several blocks
  std::vector<FillUnit> units_;
  std::vector<uint64_t> block_units_;  // first unit of each block of the batch, then the end
  // Per unit: not started, being filled or filled; a node's combination waits for its units.
  std::unique_ptr<SharedTask[]> unit_state_;
  uint64_t unit_capacity_ = 0;
  std::unique_ptr<FoldCursor[]> folds_;
  uint64_t fold_capacity_ = 0;
};

// One subtraction: other = parent - built, bin by bin.
struct HistDifference {
  std::span<GradStats> other;
  std::span<const GradStats> parent;
  std::span<const GradStats> built;
};

// All differences in parallel, each in 2048-bin chunks.
void subtract_hists(std::span<const HistDifference> differences);

}  // namespace kestrum
