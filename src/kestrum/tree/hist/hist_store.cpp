// Buffers are cut from slabs in order and recycled last-in first-out; a slab goes only with the
// store or when the buffer size changes.
#include "kestrum/tree/hist/hist_store.h"

#include <algorithm>

#include "kestrum/data/fresh_array.h"
#include "kestrum/error.h"

namespace kestrum {
// GradStats is an aggregate, so the raw allocation holds its objects without a constructor pass.
// Fresh pages cost a fault each on first touch; a slab's huge pages take 512 times fewer.
HistBuffer::HistBuffer(uint64_t n)
    : data_(static_cast<GradStats*>(::operator new(n * sizeof(GradStats)))), size_(n) {
  advise_huge_pages(data_.get(), n * sizeof(GradStats));
}

void HistBuffer::Free::operator()(GradStats* p) const { ::operator delete(p); }

std::span<GradStats> HistStore::take(uint64_t n_bins) {
  if (n_bins != n_bins_) {
    if (lent_ != 0) fatal("histogram buffers of another size are still lent out");
    slabs_.clear();
    spare_.clear();
    n_bins_ = n_bins;
    per_slab_ =
        std::max<uint64_t>(1, slab_bytes_ / std::max<uint64_t>(n_bins * sizeof(GradStats), 1));
    carved_ = per_slab_;
  }
  ++lent_;
  if (!spare_.empty()) {
    GradStats* p = spare_.back();
    spare_.pop_back();
    return {p, n_bins_};
  }
  if (carved_ == per_slab_) {
    slabs_.emplace_back(per_slab_ * n_bins_);
    carved_ = 0;
  }
  return slabs_.back().span().subspan(carved_++ * n_bins_, n_bins_);
}

void HistStore::give(std::span<GradStats> buffer) {
  if (buffer.size() != n_bins_ || lent_ == 0) fatal("a histogram buffer the store did not lend");
  --lent_;
  spare_.push_back(buffer.data());
}

}  // namespace kestrum
