// How the ranking objective pairs the documents of a query group: every top-k rank position
// against all lower positions, or partners drawn per document from a stream that depends only on
// the iteration and the group index, so gradients are reproducible for a given iteration.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/stats/rank_order.h"

namespace kestrum {

// Visits the rank-position pairs (r, i) for r < min(t, s) and r < i < s, r in the outer loop.
template <class Visit>
void for_each_top_k_pair(uint32_t s, uint32_t t, Visit&& visit) {
  const uint32_t top = t < s ? t : s;
  for (uint32_t r = 0; r < top; ++r) {
    for (uint32_t i = r + 1; i < s; ++i) visit(r, i);
  }
}

// The multiplicative congruential stream (multiplier 48271, modulus 2^31 - 1) of one group.
class PairStream {
 public:
  static constexpr uint32_t kModulus = 2147483647;
  // The largest range `below` can draw from.
  static constexpr uint32_t kMaxRange = kModulus - 1;

  // Seeded with (iteration × 1000003 + group) in wrapping u32 arithmetic, mod 2^31 - 1, with 0
  // replaced by 1.
  PairStream(uint32_t iteration, uint32_t group);

  uint32_t state() const { return state_; }
  // A uniform value in [0, m) for 2 <= m <= kMaxRange, by rejection.
  uint32_t below(uint32_t m);

 private:
  uint32_t state_;
};

// Visits, for every bucket of equal labels, `rounds` partners per document of the bucket, each
// drawn from the documents of other labels. `ranked` holds the group's labels in rank order and
// pairs are visited as (rank position of the document, rank position of its partner). Buckets
// are visited in label order (descending, ties by rank position), rounds before documents.
// `by_label` is scratch space. A bucket with more than kMaxRange partners to draw from is
// beyond what the stream can address and gets no pairs.
template <class Visit>
void for_each_sampled_pair(std::span<const float> ranked, uint32_t rounds, PairStream& stream,
                           std::vector<uint32_t>& by_label, Visit&& visit) {
  const uint32_t s = static_cast<uint32_t>(ranked.size());
  by_label.resize(s);
  by_descending_score(ranked, by_label);
  const std::span<const uint32_t> p(by_label);
  for (uint32_t first = 0; first < s;) {
    uint32_t end = first + 1;
    while (end < s && ranked[p[end]] == ranked[p[first]]) ++end;
    const uint32_t bucket = end - first;
    const uint32_t others = s - bucket;
    if (others == 1) {
      const uint32_t partner = first > 0 ? p[0] : p[end];
      for (uint32_t round = 0; round < rounds; ++round) {
        for (uint32_t j = first; j < end; ++j) visit(p[j], partner);
      }
    } else if (others >= 2 && others <= PairStream::kMaxRange) {
      for (uint32_t round = 0; round < rounds; ++round) {
        for (uint32_t j = first; j < end; ++j) {
          uint32_t c = stream.below(others);
          if (c >= first) c += bucket;
          visit(p[j], p[c]);
        }
      }
    }
    first = end;
  }
}

}  // namespace kestrum
