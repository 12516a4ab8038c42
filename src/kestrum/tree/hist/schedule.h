// How one step of the histogram grower runs its three operations (build the histograms of a
// batch's nodes, subtract the siblings, search the splits): the plain schedule one after another,
// the fused one in a single parallel loop. Both give the same histograms and splits, bit for bit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/data/gradient_index.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/sync.h"
#include "kestrum/threading.h"
#include "kestrum/tree/hist/histogram.h"
#include "kestrum/tree/hist/partitioner.h"
#include "kestrum/tree/hist/split_search.h"
#include "kestrum/tree/hist/subtraction.h"

namespace kestrum {

// The schedule a grower runs its steps on. The plain one is the reference the fused one is
// tested against; only tests choose it.
enum class HistSchedule : uint8_t { Fused, Plain };

// The root's sums, formed inside the root's step before any search reads them: `sum` runs once,
// after bins `from_bins` of the root's histogram are final, or beside the build when there are
// none to wait for.
struct RootSums {
  std::optional<IndexRange> from_bins;
  std::function<void()> sum;
};

// One step of growth. The histograms of `built` are built from rows, target after target; the
// differences complete the histograms of other nodes, `target_pairs.size()` of them per node,
// the ones of node i completing searched node `completed[i]`; then every searched node is
// searched. Searched node i reads built node i / (searched.size() / built.size()).
struct GrowthStep {
  HistCollection& hists;
  const Partitioner& partitioner;
  const GHistIndex& gidx;
  bool lossguide;
  std::span<const std::span<const GradientPair>> target_pairs;  // one pair per row
  std::span<const uint64_t> built;
  std::span<const HistDifference> differences;
  std::span<const uint64_t> completed;
  const SplitInputs& search;
  std::span<const uint64_t> searched;
  std::span<const FeatureList> features;
  const RootSums* root = nullptr;
  // Work that may run at any time during the step, beside the rest: it touches nothing the step
  // reads or writes.
  const std::function<void()>* beside = nullptr;
};

// The plain schedule: every build, then every difference, the root's sums, then the search. One
// result per searched node, in order.
std::span<const SplitResult> run_plain(HistBuilder& builder, SplitSearch& search,
                                       const GrowthStep& step);

// Work that runs in the loop of a fused build and reads the build's bins as they become final.
class BinReaders {
 public:
  // Pieces handed out before the build's own; they must not wait for bins.
  virtual size_t pieces_before() const = 0;
  virtual void run_before(size_t k) = 0;
  // Pieces handed out after the build's own. They may wait for bins through
  // `FusedBuild::wait_bins`, since whatever they wait for is already under way.
  virtual size_t pieces_after() const = 0;
  virtual void run_after(size_t k) = 0;
  // Called on the thread that made bins `bins` of planned node `node` final, while they are
  // still in its cache.
  virtual void bins_final(uint64_t node, IndexRange bins) = 0;

 protected:
  ~BinReaders() = default;
};

// Runs a planned build in one parallel loop in which each node's blocks are added up while later
// blocks are still being filled, and `readers` read the bins as soon as they are final. Keeps its
// buffers between builds; one build at a time.
class FusedBuild {
 public:
  void run(const HistBuilder& builder, BinReaders* readers = nullptr);

  // From a reader's piece of the running build: returns once bins `bins` of planned node `node`
  // hold their final sums, which are then visible to the caller.
  void wait_bins(uint64_t node, IndexRange bins) const;

 private:
  // Who is adding blocks into one bin chunk of a node, and the next block to add.
  struct alignas(64) FoldCursor {
    SpinLock busy;
    std::atomic<uint32_t> next{0};
    SharedTask complete;  // finished once every block is in
  };

  void reset_state();
  FoldCursor& cursor(uint64_t node, uint64_t c) const;
  template <class F>
  void for_units_of(uint64_t node, uint64_t j, uint64_t c, F&& f) const;
  bool chunk_filled(uint64_t node, uint64_t j, uint64_t c) const;
  bool advance(uint64_t node, uint64_t c);
  void try_fold(uint64_t node, uint64_t c);
  void fill_unit(uint64_t k);
  void finish_chunk(uint64_t k);
  void report(uint64_t node, IndexRange bins);

  const HistBuilder* builder_ = nullptr;
  BinReaders* readers_ = nullptr;
  uint64_t chunks_ = 0;  // bin chunks of one histogram
  // Per unit: not started, being filled or filled; a chunk's addition waits for its units.
  std::unique_ptr<SharedTask[]> unit_state_;
  uint64_t unit_capacity_ = 0;
  std::unique_ptr<FoldCursor[]> folds_;  // chunk c of folded node i at i * chunks_ + c
  uint64_t fold_capacity_ = 0;
};

// The fused schedule. With one target the build, the subtraction of each feature's bins and its
// search share one loop; with several, each target's build is fused and the subtraction and the
// search follow. Keeps its buffers between steps.
class FusedSchedule {
 public:
  std::span<const SplitResult> run(HistBuilder& builder, SplitSearch& search,
                                   const GrowthStep& step);

 private:
  class Searches;
  static constexpr uint64_t kNone = ~uint64_t{0};
  // A feature of a completed node that is not searched but must be subtracted all the same.
  struct SubtractOnly {
    uint64_t node;  // position among the searched nodes
    uint32_t feature;
  };

  FusedBuild build_;
  std::vector<uint64_t> difference_of_;  // per searched node: its difference, or kNone
  std::vector<SubtractOnly> subtract_only_;
  std::vector<uint8_t> listed_;
  // Per task of a step, searches then subtract-only ones: taken once, by the first thread to
  // reach it.
  std::unique_ptr<SharedTask[]> task_state_;
  uint64_t task_capacity_ = 0;
  std::vector<uint64_t>
      node_tasks_;  // searched node i's searches are tasks node_tasks_[i] to [i + 1]
  SharedTask root_sums_;
};

}  // namespace kestrum
