// Memory of the node histograms: raw buffers whose entries start unset, and the store that cuts
// large slabs into a fit's histogram buffers so that successive growers reuse the same pages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrum/stats/grad_stats.h"
#include "kestrum/tree/param.h"

namespace kestrum {

// Storage for histograms whose entries start unset: every builder zeroes or overwrites a
// histogram before reading it, so filling fresh memory on the calling thread would only add a
// serial pass, and the first touch belongs in the parallel builders.
class HistBuffer {
 public:
  HistBuffer() = default;
  explicit HistBuffer(uint64_t n);
  std::span<GradStats> span() const { return {data_.get(), size_}; }
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Free {
    void operator()(GradStats* p) const;
  };
  std::unique_ptr<GradStats[], Free> data_;
  uint64_t size_ = 0;
};

// Equal-sized histogram buffers lent out and taken back. A fit keeps one store for all its
// growers, so its histograms are faulted in once instead of once per tree, and whichever worker
// grows a tree, freed buffers never pile up in that thread's allocator arena. Used by one thread
// at a time.
class HistStore {
 public:
  // Slabs a fit's store cuts its buffers from: above the size from which the allocator maps
  // memory straight from the system, so they go back to it with the store, whichever thread
  // allocated them.
  static constexpr uint64_t kFitSlabBytes = uint64_t{64} << 20;

  // Buffers are cut from slabs of `slab_bytes` (at least one buffer each); 0 gives every buffer
  // its own allocation, which suits a store that lives for one tree.
  explicit HistStore(uint64_t slab_bytes = kFitSlabBytes) : slab_bytes_(slab_bytes) {}
  HistStore(const HistStore&) = delete;
  HistStore& operator=(const HistStore&) = delete;

  // A buffer of `n_bins` entries, unset or holding an earlier user's values. Asking for another
  // size while buffers are lent out is a broken invariant; with none out, the old slabs go.
  std::span<GradStats> take(uint64_t n_bins);
  // Takes back a buffer that `take` lent.
  void give(std::span<GradStats> buffer);

  uint64_t lent() const { return lent_; }
  uint64_t slabs() const { return slabs_.size(); }

 private:
  uint64_t slab_bytes_;
  std::vector<HistBuffer> slabs_;
  std::vector<GradStats*> spare_;
  uint64_t n_bins_ = 0;
  uint64_t per_slab_ = 0;
  uint64_t carved_ = 0;  // buffers cut from the last slab
  uint64_t lent_ = 0;
};

}  // namespace kestrum
