/*
 * Copies groups out of the interleaved gradient in batches sized by the byte budget. `start` only
 * records the gradient and resets the batch. `group` serves a request from the batch it holds, or
 * refills the batch starting at the asked group. Asking for groups in ascending order therefore
 * copies each batch once.
 */
#include "kestrum/gbm/group_pairs.h"

#include <algorithm>

#include "kestrum/error.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// Rows per parallel piece of a batch's copy.
constexpr size_t kCopyRows = 16384;

}  // namespace

void GroupPairCopies::start(std::span<const GradientPair> gpair, uint64_t groups) {
  if (groups < 2) fatal("GroupPairCopies takes two groups or more");
  gpair_ = gpair;
  groups_ = groups;
  rows_ = gpair.size() / groups;
  count_ = 0;
}

std::span<const GradientPair> GroupPairCopies::group(uint64_t g) {
  if (g >= groups_) fatal("GroupPairCopies::group takes one of the gradient's groups");
  if (g < first_ || g >= first_ + count_) copy_batch(g);
  return std::span<const GradientPair>(copies_).subspan((g - first_) * rows_, rows_);
}

void GroupPairCopies::copy_batch(uint64_t first) {
  // Kept at least 1 so that an empty gradient (zero rows) does not divide by zero below.
  const uint64_t group_bytes = std::max<uint64_t>(rows_ * sizeof(GradientPair), 1);
  // Kept at least 1 so that a group larger than the whole budget is still copied, alone.
  const uint64_t fit = std::max<uint64_t>(batch_bytes_ / group_bytes, 1);
  first_ = first;
  // Clamped to the groups left: with 10 groups, fit 4 and first 8, only groups 8 and 9 are copied.
  count_ = std::min(fit, groups_ - first);
  copies_.resize(count_ * rows_);
  parallel_for_chunks(rows_, kCopyRows, [&](size_t, size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      // Row r's pairs of groups first_ onward sit next to each other, so each row is read once for
      // the whole batch.
      const GradientPair* row = gpair_.data() + r * groups_ + first_;
      for (uint64_t k = 0; k < count_; ++k) copies_[k * rows_ + r] = row[k];
    }
  });
}

}  // namespace kestrum
