// A half-open range of indices (features, bins, rows) and whether two of them share one.
#pragma once

#include <cstdint>

namespace kestrum {

struct IndexRange {
  uint64_t begin;
  uint64_t end;
};

inline bool overlaps(IndexRange a, IndexRange b) { return a.begin < b.end && b.begin < a.end; }

}  // namespace kestrum
