// Short inputs take a comparison sort of the packed values, long ones least-significant-digit
// radix passes over the key half; both give the one order the packed values define.
#include "kestrum/stats/key_order.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "kestrum/algorithm.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

constexpr uint32_t kDigitBits = 11;
constexpr uint32_t kBuckets = 1u << kDigitBits;
// Items per parallel piece of a pass.
constexpr size_t kPieceItems = 16384;

using Counts = std::array<size_t, kBuckets>;

size_t digit(uint64_t item, uint32_t shift) { return (item >> shift) & (kBuckets - 1); }

// Each piece's bucket starts: buckets in order, and within a bucket the pieces in order, which
// is where a serial stable pass would put them. False when one bucket holds every item, as a
// digit every key shares moves nothing.
bool piece_starts(std::span<Counts> counts, size_t n) {
  size_t offset = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    const size_t bucket_begin = offset;
    for (Counts& c : counts) offset += std::exchange(c[b], offset);
    if (offset - bucket_begin == n) return false;
  }
  return true;
}

// The items start in position order and every pass is stable, so equal keys stay in it.
void radix_sort(std::span<uint64_t> items) {
  const size_t n = items.size();
  const size_t pieces = ceil_div(n, kPieceItems);
  const auto spare = std::make_unique_for_overwrite<uint64_t[]>(n);
  std::vector<Counts> counts(pieces);
  std::span<uint64_t> from = items;
  std::span<uint64_t> to(spare.get(), n);
  for (uint32_t shift = 32; shift < 64; shift += kDigitBits) {
    parallel_for_chunks(n, kPieceItems, [&](size_t piece, size_t begin, size_t end) {
      Counts& c = counts[piece];
      c.fill(0);
      for (size_t i = begin; i < end; ++i) ++c[digit(from[i], shift)];
    });
    if (!piece_starts(counts, n)) continue;
    parallel_for_chunks(n, kPieceItems, [&](size_t piece, size_t begin, size_t end) {
      Counts& next = counts[piece];
      for (size_t i = begin; i < end; ++i) to[next[digit(from[i], shift)]++] = from[i];
    });
    std::swap(from, to);
  }
  if (from.data() != items.data()) std::ranges::copy(from, items.begin());
}

}  // namespace

void sort_packed_keys(std::span<uint64_t> items) {
  if (items.size() <= kShortKeys) {
    std::ranges::sort(items);
  } else {
    radix_sort(items);
  }
}

}  // namespace kestrum
