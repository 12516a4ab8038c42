// The two schedules of a growth step. The fused one is one parallel loop over four kinds of
// pieces, handed out in this order:
//
//   | before    | fill units               | chunk folds             | after                  |
//   | root sums | (node, block, features)  | (node of several blocks,| runs of (node, feature)|
//   | from pairs| node by node, block by   |  2048-bin chunk)        | tasks: subtract the    |
//   | (root, 1);| block                    |                         | feature, then search   |
//   | beside    |                          |                         |                        |
//
//   fill unit   waits for nothing. Filled, it adds its block into each chunk it meets, as far as
//               the blocks before it are in (whoever holds a chunk's cursor adds; others move on).
//   chunk fold  fills the units of its chunk that nobody took, waits for those being filled, and
//               adds what is left: afterwards the chunk is final.
//   task        waits for its feature's bins in the built node it reads (the chunk folds of a node
//               of several blocks, the fill units of a node of one). The thread that makes bins
//               final runs the tasks that read only them at once, while they are in its cache.
//   root sums   from feature 0's bins once they are final, else from the pairs in the piece
//               before; every root task waits for them.
//   beside      the step's work beside the rest, which waits for nothing and nothing waits for.
//
// Each piece is taken once, by whichever thread reaches it first, and pieces only wait for work
// handed out before them, so any order of running them completes. Sums never depend on it: a bin
// is block 0 + block 1 + ... in block order, and each task reads final bins.
#include "kestrum/tree/hist/schedule.h"

#include <algorithm>

#include "kestrum/algorithm.h"

namespace kestrum {
namespace {

// Pieces the searches are grouped into after the build's own.
constexpr uint64_t kSearchRuns = 128;

IndexRange feature_bins(const HistogramCuts& cuts, uint32_t f) {
  return {cuts.cut_ptrs[f], cuts.cut_ptrs[f + 1]};
}

bool inside(IndexRange inner, IndexRange outer) {
  return outer.begin <= inner.begin && inner.end <= outer.end;
}

// What follows the builds in both schedules when the subtraction does not share their loop.
std::span<const SplitResult> subtract_and_search(SplitSearch& search, const GrowthStep& step) {
  if (step.beside != nullptr) (*step.beside)();
  subtract_hists(step.differences);
  if (step.root != nullptr) step.root->sum();
  return search.evaluate(step.search, step.searched, step.features);
}

}  // namespace

std::span<const SplitResult> run_plain(HistBuilder& builder, SplitSearch& search,
                                       const GrowthStep& step) {
  for (uint64_t t = 0; t < step.target_pairs.size(); ++t) {
    builder.build(step.hists, step.built, t, step.partitioner, step.gidx, step.target_pairs[t],
                  step.lossguide);
  }
  return subtract_and_search(search, step);
}

void FusedBuild::reset_state() {
  const uint64_t n_units = builder_->units().size();
  if (unit_capacity_ < n_units) {
    unit_state_ = std::make_unique<SharedTask[]>(n_units);
    unit_capacity_ = n_units;
  }
  for (uint64_t k = 0; k < n_units; ++k) unit_state_[k].reset();
  const uint64_t n_folds = builder_->folded().size() * chunks_;
  if (fold_capacity_ < n_folds) {
    folds_ = std::make_unique<FoldCursor[]>(n_folds);
    fold_capacity_ = n_folds;
  }
  for (uint64_t c = 0; c < n_folds; ++c) {
    folds_[c].next.store(0, std::memory_order_relaxed);
    folds_[c].complete.reset();
  }
}

FusedBuild::FoldCursor& FusedBuild::cursor(uint64_t node, uint64_t c) const {
  return folds_[builder_->folded_index(node) * chunks_ + c];
}

// Calls `f(unit)` for the units of block j of `node` whose bins meet bin chunk c.
template <class F>
void FusedBuild::for_units_of(uint64_t node, uint64_t j, uint64_t c, F&& f) const {
  const IndexRange units = builder_->block_units(node, j);
  const IndexRange chunk = bin_chunk(c, builder_->n_bins());
  for (uint64_t u = units.begin; u < units.end; ++u) {
    if (overlaps(builder_->units()[u].bins, chunk)) f(u);
  }
}

bool FusedBuild::chunk_filled(uint64_t node, uint64_t j, uint64_t c) const {
  bool filled = true;
  for_units_of(node, j, c, [&](uint64_t u) { filled = filled && unit_state_[u].finished(); });
  return filled;
}

void FusedBuild::report(uint64_t node, IndexRange bins) {
  if (readers_ != nullptr) readers_->bins_final(node, bins);
}

// With the chunk held: adds the filled blocks from the cursor on; true when it added the last.
bool FusedBuild::advance(uint64_t node, uint64_t c) {
  FoldCursor& fold = cursor(node, c);
  const uint64_t blocks = builder_->blocks(node);
  for (uint32_t j = fold.next.load(std::memory_order_relaxed);
       j < blocks && chunk_filled(node, j, c);) {
    if (j > 0) builder_->add_block(node, j, bin_chunk(c, builder_->n_bins()));
    fold.next.store(++j, std::memory_order_relaxed);
    if (j == blocks) {
      fold.complete.finish();
      return true;
    }
  }
  return false;
}

// Adds what is ready unless another thread holds the chunk. A block published while that thread
// held it may have been passed over, so a releasing thread looks once more.
void FusedBuild::try_fold(uint64_t node, uint64_t c) {
  FoldCursor& fold = cursor(node, c);
  const uint64_t blocks = builder_->blocks(node);
  while (fold.busy.try_lock()) {
    const bool completed = advance(node, c);
    fold.busy.unlock();
    if (completed) report(node, bin_chunk(c, builder_->n_bins()));
    const uint32_t j = fold.next.load(std::memory_order_relaxed);
    if (j == blocks || !chunk_filled(node, j, c)) return;
  }
}

// The thread that fills a unit adds it (its block is still in its cache) when the blocks before it
// are in, so the chunks are mostly added up by the time the last unit is done.
void FusedBuild::fill_unit(uint64_t k) {
  const HistBuilder::FillUnit& unit = builder_->units()[k];
  builder_->fill(k);
  unit_state_[k].finish();
  if (builder_->blocks(unit.node) == 1) {
    report(unit.node, unit.bins);
    return;
  }
  for (uint64_t c = unit.bins.begin / kHistBinChunk; c * kHistBinChunk < unit.bins.end; ++c) {
    try_fold(unit.node, c);
  }
}

// A unit is filled by whichever piece gets to it first, so a chunk only ever waits for a unit
// being filled, whatever order the pieces run in.
void FusedBuild::finish_chunk(uint64_t k) {
  const uint64_t node = builder_->folded()[k / chunks_];
  const uint64_t c = k % chunks_;
  for (uint64_t j = 0; j < builder_->blocks(node); ++j) {
    for_units_of(node, j, c, [&](uint64_t u) {
      if (unit_state_[u].take()) {
        fill_unit(u);
      } else {
        unit_state_[u].wait();
      }
    });
  }
  FoldCursor& fold = cursor(node, c);
  fold.busy.lock();
  const bool completed = advance(node, c);
  fold.busy.unlock();
  if (completed) report(node, bin_chunk(c, builder_->n_bins()));
}

void FusedBuild::run(const HistBuilder& builder, BinReaders* readers) {
  builder_ = &builder;
  readers_ = readers;
  chunks_ = hist_bin_chunks(builder.n_bins());
  reset_state();
  const uint64_t n_units = builder.units().size();
  const uint64_t n_chunks = builder.folded().size() * chunks_;
  const uint64_t before = readers != nullptr ? readers->pieces_before() : 0;
  const uint64_t after = readers != nullptr ? readers->pieces_after() : 0;
  parallel_for(0, before + n_units + n_chunks + after, [&](size_t k) {
    if (k < before) {
      readers->run_before(k);
    } else if (k < before + n_units) {
      if (unit_state_[k - before].take()) fill_unit(k - before);
    } else if (k < before + n_units + n_chunks) {
      finish_chunk(k - before - n_units);
    } else {
      readers->run_after(k - before - n_units - n_chunks);
    }
  });
}

void FusedBuild::wait_bins(uint64_t node, IndexRange bins) const {
  for (uint64_t c = bins.begin / kHistBinChunk; c * kHistBinChunk < bins.end; ++c) {
    if (builder_->blocks(node) > 1) {
      cursor(node, c).complete.wait();
    } else {
      for_units_of(node, 0, c, [&](uint64_t u) { unit_state_[u].wait(); });
    }
  }
}

// The tasks of one step, as readers of its build: searched node i reads built node
// i / searched_per_built, and a completed node's feature is subtracted just before it is searched,
// so its bins are finished and read while they are in cache. The tasks after the build's pieces
// come in runs of consecutive tasks, few enough that the loop still hands out the build one piece
// at a time.
class FusedSchedule::Searches final : public BinReaders {
 public:
  Searches(FusedSchedule& schedule, SplitSearch& search, const GrowthStep& step, uint64_t searches)
      : s_(schedule),
        search_(search),
        step_(step),
        searches_(searches),
        tasks_(searches + schedule.subtract_only_.size()),
        searched_per_built_(step.searched.size() / step.built.size()),
        run_length_(std::max<uint64_t>(ceil_div(tasks_, kSearchRuns), 1)),
        root_from_pairs_(step.root != nullptr && !step.root->from_bins) {}

  size_t pieces_before() const override {
    return (root_from_pairs_ ? 1 : 0) + (step_.beside != nullptr ? 1 : 0);
  }
  void run_before(size_t k) override {
    if (k == 0 && root_from_pairs_) {
      sum_root_once();
    } else {
      (*step_.beside)();
    }
  }
  size_t pieces_after() const override { return ceil_div(tasks_, run_length_); }

  void run_after(size_t r) override {
    if (step_.root != nullptr) {
      sum_root_once();
      s_.root_sums_.wait();
    }
    for (uint64_t k = r * run_length_; k < std::min(tasks_, (r + 1) * run_length_); ++k) {
      if (!s_.task_state_[k].take()) continue;
      s_.build_.wait_bins(node_of(k) / searched_per_built_, bins_of(k));
      run_task(k);
    }
  }

  void bins_final(uint64_t built, IndexRange bins) override {
    if (step_.root != nullptr) {
      if (step_.root->from_bins && inside(*step_.root->from_bins, bins)) sum_root_once();
      if (!s_.root_sums_.finished()) return;
    }
    const uint64_t end = s_.node_tasks_[searched_per_built_ * (built + 1)];
    for (uint64_t k = s_.node_tasks_[searched_per_built_ * built]; k < end; ++k) {
      if (!inside(bins_of(k), bins) || !s_.task_state_[k].take()) continue;
      run_task(k);
    }
  }

 private:
  // Tasks [0, searches_) search, node after node; the rest only subtract.
  uint64_t node_of(uint64_t k) const {
    return k < searches_ ? search_.task_node(k) : s_.subtract_only_[k - searches_].node;
  }
  IndexRange bins_of(uint64_t k) const {
    const uint32_t f =
        k < searches_ ? search_.task_feature(k) : s_.subtract_only_[k - searches_].feature;
    return feature_bins(step_.gidx.cuts, f);
  }
  void run_task(uint64_t k) {
    const uint64_t d = s_.difference_of_[node_of(k)];
    if (d != kNone) subtract_bins(step_.differences[d], bins_of(k));
    if (k < searches_) search_.run(k);
  }
  void sum_root_once() {
    if (!s_.root_sums_.take()) return;
    if (step_.root->from_bins) s_.build_.wait_bins(0, *step_.root->from_bins);
    step_.root->sum();
    s_.root_sums_.finish();
  }

  FusedSchedule& s_;
  SplitSearch& search_;
  const GrowthStep& step_;
  uint64_t searches_;
  uint64_t tasks_;
  uint64_t searched_per_built_;
  uint64_t run_length_;
  bool root_from_pairs_;
};

std::span<const SplitResult> FusedSchedule::run(HistBuilder& builder, SplitSearch& search,
                                                const GrowthStep& step) {
  if (step.target_pairs.size() > 1) {
    for (uint64_t t = 0; t < step.target_pairs.size(); ++t) {
      builder.plan(step.hists, step.built, t, step.partitioner, step.gidx, step.target_pairs[t],
                   step.lossguide);
      build_.run(builder);
    }
    return subtract_and_search(search, step);
  }
  const uint64_t searches = search.prepare(step.search, step.searched, step.features);
  // Every bin of a completed node is subtracted, searched feature or not.
  difference_of_.assign(step.searched.size(), kNone);
  subtract_only_.clear();
  const auto n_features = static_cast<uint32_t>(step.gidx.cuts.cut_ptrs.size() - 1);
  for (uint64_t d = 0; d < step.completed.size(); ++d) {
    const uint64_t i = step.completed[d];
    difference_of_[i] = d;
    listed_.assign(n_features, 0);
    for (const uint32_t f : *step.features[i]) listed_[f] = 1;
    for (uint32_t f = 0; f < n_features; ++f) {
      if (listed_[f] == 0) subtract_only_.push_back({i, f});
    }
  }
  const uint64_t n_tasks = searches + subtract_only_.size();
  if (task_capacity_ < n_tasks) {
    task_state_ = std::make_unique<SharedTask[]>(n_tasks);
    task_capacity_ = n_tasks;
  }
  for (uint64_t k = 0; k < n_tasks; ++k) task_state_[k].reset();
  node_tasks_.assign(step.searched.size() + 1, searches);
  for (uint64_t k = searches; k-- > 0;) node_tasks_[search.task_node(k)] = k;
  for (uint64_t i = step.searched.size(); i-- > 0;) {
    node_tasks_[i] = std::min(node_tasks_[i], node_tasks_[i + 1]);
  }
  root_sums_.reset();
  Searches readers(*this, search, step, searches);
  builder.plan(step.hists, step.built, 0, step.partitioner, step.gidx, step.target_pairs[0],
               step.lossguide);
  build_.run(builder, &readers);
  return search.reduce();
}

}  // namespace kestrum
