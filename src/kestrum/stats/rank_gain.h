// The relevance gain of a label, shared by the NDCG metric and the ranking objective.
#pragma once

#include <cstdint>

namespace kestrum {

// With `exponential`, 2^n - 1 for n = the label clamped to [0, 31] and truncated (NaN gives 0);
// otherwise the label itself.
inline double relevance_gain(float label, bool exponential) {
  if (!exponential) return static_cast<double>(label);
  uint32_t n = 0;
  if (label >= 31.0f) {
    n = 31;
  } else if (label > 0.0f) {
    n = static_cast<uint32_t>(label);
  }
  return static_cast<double>((uint32_t{1} << n) - 1);
}

}  // namespace kestrum
