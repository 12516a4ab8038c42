// Per-node gradient histograms of the histogram grower: the collection that stores and recycles
// their buffers, and the builders that fill them from the binned matrix, in 4096-row chunks
// combined in a fixed order so that the sums never depend on the thread count. Schedules that
// run a build beside other work live in schedule.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrum/data/gradient_index.h"
#include "kestrum/index_range.h"
#include "kestrum/stats/gradient_pair.h"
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

// Adds the pairs of `rows`, in order, into `hist`. Only tests call the two builds of one
// histogram below, to check the blocked builds of HistBuilder against them.
void build_hist(std::span<GradStats> hist, std::span<const uint32_t> rows, const GHistIndex& gidx,
                std::span<const GradientPair> gpair);

// Adds the rows of block j of `blocks` (the 4096-row chunks j, j + blocks, ...) of a dense index
// into `hist`, with the features cut into min(threads, F) groups built in parallel. Gives the same
// sums as build_hist over the same chunks.
void build_dense_feature_groups(std::span<GradStats> hist, std::span<const uint32_t> rows,
                                const GHistIndex& gidx, std::span<const GradientPair> gpair,
                                uint64_t block, uint64_t blocks, uint64_t threads);

// The 2048-bin chunks of a histogram of n_bins bins, and chunk c's bins.
uint64_t hist_bin_chunks(uint64_t n_bins);
IndexRange bin_chunk(uint64_t c, uint64_t n_bins);

// Builds whole node histograms from the partitioner's row ranges. `plan` cuts a build into fill
// units, each a group of features of one block of one node; a node's histogram is then its block 0
// plus blocks 1, 2, ... in order, added in 2048-bin chunks. `fill` and `add_block` are the two
// kinds of work, safe to run in parallel on distinct units and distinct chunks; `build` runs all
// fills, then all additions. The block scratch is one buffer per block beyond a node's first, taken
// from the collection's store as batches need more and given back when the builder goes, so a
// fit's growers reuse the same pages. Serves one collection, which must outlive it.
class HistBuilder {
 public:
  struct FillUnit {
    uint64_t node;  // position in the planned nodes
    uint64_t block;
    IndexRange features;
    IndexRange bins;
  };

  HistBuilder() = default;
  HistBuilder(HistBuilder&&) noexcept = default;
  HistBuilder& operator=(HistBuilder&&) = delete;
  ~HistBuilder();

  // Builds target `target` of every listed node (slots allocated beforehand) from `gpair`, one pair
  // per row. On a dense index with several threads, blocks may be filled in feature groups, which
  // changes no sum.
  void build(HistCollection& hists, std::span<const uint64_t> nodes, uint64_t target,
             const Partitioner& partitioner, const GHistIndex& gidx,
             std::span<const GradientPair> gpair, bool lossguide);

  // Plans the same build without doing any of it; the arguments must outlive the plan's work.
  void plan(HistCollection& hists, std::span<const uint64_t> nodes, uint64_t target,
            const Partitioner& partitioner, const GHistIndex& gidx,
            std::span<const GradientPair> gpair, bool lossguide);

  // The planned units, node after node and block after block.
  std::span<const FillUnit> units() const { return units_; }
  // The units that fill block j of planned node `node`.
  IndexRange block_units(uint64_t node, uint64_t j) const;
  uint64_t blocks(uint64_t node) const { return plans_[node].blocks; }
  // The planned nodes of several blocks, whose blocks are added up; `folded_index` is a node's
  // position among them.
  std::span<const uint64_t> folded() const { return folded_; }
  uint64_t folded_index(uint64_t node) const { return plans_[node].folded_index; }
  uint64_t n_bins() const { return n_bins_; }

  // Zeroes the bins of unit k in its block, then adds its rows' pairs into them.
  void fill(uint64_t k) const;
  // Adds bins `bins` of block j >= 1 of planned node `node` into the node's histogram, which
  // holds block 0.
  void add_block(uint64_t node, uint64_t j, IndexRange bins) const;

 private:
  struct NodePlan {
    std::span<GradStats> hist;
    std::span<const uint32_t> rows;
    uint64_t blocks;
    uint64_t first_scratch;
    uint64_t first_block;  // block j's units run from block_units_[first_block + j] to the next
    uint64_t folded_index;
  };

  std::span<GradStats> block_of(const NodePlan& plan, uint64_t j) const;
  static uint64_t groups_for(const NodePlan& plan, const GHistIndex& gidx, uint64_t threads,
                             uint64_t cells_after, bool lossguide);

  const GHistIndex* gidx_ = nullptr;
  std::span<const GradientPair> gpair_;
  uint64_t n_bins_ = 0;
  HistStore* store_ = nullptr;  // where the scratch buffers came from
  std::vector<std::span<GradStats>> block_scratch_;
  std::vector<NodePlan> plans_;
  std::vector<uint64_t> folded_;
  std::vector<FillUnit> units_;
  std::vector<uint64_t> block_units_;  // first unit of each block of the batch, then the end
};

}  // namespace kestrum
