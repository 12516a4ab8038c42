// The position discounts of DCG, log2(i + 2) and its reciprocal, read from a table for the
// positions that query groups usually reach: the ranking objective asks for them once per pair
// and the metric once per ranked row, and a table entry is the very value the expression gives.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace kestrum {

class RankDiscounts {
 public:
  static constexpr size_t kTabled = 1024;

  // log2(i + 2), the DCG denominator at rank position i.
  double log2_position(size_t i) const {
    return i < kTabled ? log2_[i] : std::log2(static_cast<double>(i) + 2.0);
  }
  // 1 / log2(i + 2), the discount that swapping a document into rank position i applies.
  double discount(size_t i) const { return i < kTabled ? inverse_[i] : 1.0 / log2_position(i); }

  // The process-wide tables, filled on first use.
  static const RankDiscounts& get();

 private:
  RankDiscounts();
  std::array<double, kTabled> log2_;
  std::array<double, kTabled> inverse_;
};

}  // namespace kestrum
