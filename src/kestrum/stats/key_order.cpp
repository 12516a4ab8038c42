// Short inputs take a comparison sort of the packed values, long ones least-significant-digit
// radix passes over the key half; both give the one order the packed values define.
#include "kestrum/stats/key_order.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "kestrum/algorithm.h"
#include "kestrum/simd_level.h"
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

// A key's rank: the keys below it, and the equal keys before it. Each key in turn is compared
// with all of them at once and the counts add up lane by lane, so no count is reduced across a
// vector.
inline void count_ranks(const int32_t* k, uint32_t n, uint32_t padded, uint32_t* ranks) {
  std::array<uint32_t, kCountedKeys> counts{};
  for (uint32_t j = 0; j < n; ++j) {
    const int32_t key = k[j];
    for (uint32_t i = 0; i < padded; ++i) {
      counts[i] += static_cast<uint32_t>(key < k[i]) | static_cast<uint32_t>(key == k[i] && j < i);
    }
  }
  std::copy_n(counts.begin(), n, ranks);
}

// Keys are padded to a multiple of the widest vector's lanes.
constexpr size_t kCountLanes = 16;
static_assert(kCountedKeys % kCountLanes == 0);

void count_ranks_baseline(const int32_t* k, uint32_t n, uint32_t padded, uint32_t* ranks) {
  count_ranks(k, n, padded, ranks);
}

#if defined(__x86_64__) || defined(__i386__)
// The same count built for AVX2 and AVX-512. Chosen by hand rather than by cloned functions,
// whose load-time resolver crashes under ThreadSanitizer.
__attribute__((target("avx2"))) void count_ranks_avx2(const int32_t* k, uint32_t n, uint32_t padded,
                                                      uint32_t* ranks) {
  count_ranks(k, n, padded, ranks);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) void count_ranks_avx512(
    const int32_t* k, uint32_t n, uint32_t padded, uint32_t* ranks) {
  count_ranks(k, n, padded, ranks);
}
#endif

void count_ranks_at_level(const int32_t* k, uint32_t n, uint32_t padded, uint32_t* ranks) {
#if defined(__x86_64__) || defined(__i386__)
  switch (kernel_simd_level()) {
    case SimdLevel::Avx512:
      return count_ranks_avx512(k, n, padded, ranks);
    case SimdLevel::Avx2:
      return count_ranks_avx2(k, n, padded, ranks);
    case SimdLevel::Baseline:
      break;
  }
#endif
  count_ranks_baseline(k, n, padded, ranks);
}

}  // namespace

void rank_short_keys(std::span<const uint32_t> keys, std::span<uint32_t> ranks) {
  const size_t n = keys.size();
  if (n > kCountedKeys || ranks.size() != n) fatal("rank_short_keys takes one rank per short key");
  // Flipping the top bit makes the signed order the unsigned one; signed compares vectorise. The
  // padding holds the largest key, which no key is below and which sorts after every key it
  // equals, so the count runs over whole vectors.
  std::array<int32_t, kCountedKeys> k;
  const size_t padded = ceil_div(n, kCountLanes) * kCountLanes;
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<int32_t>(keys[i] ^ 0x80000000u);
  for (size_t i = n; i < padded; ++i) k[i] = std::numeric_limits<int32_t>::max();
  count_ranks_at_level(k.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(padded),
                       ranks.data());
}

void sort_packed_keys(std::span<uint64_t> items) {
  if (items.size() <= kShortKeys) {
    std::ranges::sort(items);
  } else {
    radix_sort(items);
  }
}

}  // namespace kestrum
