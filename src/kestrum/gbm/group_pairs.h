// One output group's pairs out of an interleaved gradient (row r of group g at r * groups + g),
// which a group's trees need side by side. The groups are copied out several at a time, in one
// pass over the gradient per batch: a pass per group would read the whole gradient once for
// every group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/stats/gradient_pair.h"

namespace kestrum {

class GroupPairCopies {
 public:
  // What a batch of copies may take.
  static constexpr size_t kBatchBytes = size_t{64} << 20;

  explicit GroupPairCopies(size_t batch_bytes = kBatchBytes) : batch_bytes_(batch_bytes) {}

  // Starts on a new gradient of `groups` groups (at least 2); nothing is copied yet.
  void start(std::span<const GradientPair> gpair, uint64_t groups);
  // Group g's pairs, one per row; copies the batch from g on unless it already holds g. Valid
  // until the next call.
  std::span<const GradientPair> group(uint64_t g);

 private:
  void copy_batch(uint64_t first);

  size_t batch_bytes_;
  std::span<const GradientPair> gpair_;
  uint64_t groups_ = 0;
  uint64_t rows_ = 0;
  uint64_t first_ = 0;  // the batch's groups: first_ .. first_ + count_
  uint64_t count_ = 0;
  std::vector<GradientPair> copies_;  // group after group
};

}  // namespace kestrum
