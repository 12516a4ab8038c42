// The benchmark's synthetic data: a fixed-seed generator and the builders of every data set the
// cases train on. All builders are sequential, so equal shapes give bit-identical matrices.
#pragma once

#include <cstdint>

#include "bin/bench_options.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"

namespace kestrum::bench {

inline constexpr uint64_t FEATURE_SEED = 0x123456789ABCDEF0;
inline constexpr uint64_t MISSING_SEED = 0x9E3779B97F4A7C15;

class XorShift64Star {
 public:
  explicit XorShift64Star(uint64_t seed) : state_(seed) {}

  // Advances the state, then returns the top 24 bits of the scrambled state as k * 2^-24, so
  // every draw is an exact f32 in [0, 1).
  float next_unit() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const uint64_t k = (state_ * 0x2545F4914F6CDD1DULL) >> 40;
    return static_cast<float>(k) * 0x1p-24f;
  }

 private:
  uint64_t state_;
};

// A stateless value in [0, 1) per index: one draw of a generator seeded from i.
inline float unit_hash(uint64_t i) { return XorShift64Star(i ^ 0x2545F4914F6CDD1DULL).next_unit(); }

// Every builder needs rows and features of at least 1; categorical_data needs n of at least 1.

// Labels (x1 * x1) * 3 + (x0 + x0), plus 1 when x2 > 0.5.
Result<DMatrix> make_data(uint64_t rows, uint64_t features);
// A quarter of the cells removed after the labels (x1 * x1) * 3 + (x0 + x0) are taken.
Result<DMatrix> sparse_data(const BenchOptions& options);
// make_data's values with labels 1 on every third row from row 0, else 0.
Result<DMatrix> unit_label_data(uint64_t rows, uint64_t features);
// make_data's values with labels r mod k.
Result<DMatrix> class_label_data(const BenchOptions& options, uint32_t k);
// Columns 0 and 1 hold category codes (7r and 13r mod n) and are typed categorical.
Result<DMatrix> categorical_data(uint64_t rows, uint64_t features, uint32_t n);
// Column j - 1 kept with probability j / F; the label reads the last column, which is complete.
Result<DMatrix> graded_sparsity_data(const BenchOptions& options);
// make_data's values with `targets` labels per row from hashed values.
Result<DMatrix> multi_target_data(const BenchOptions& options, uint64_t targets);

}  // namespace kestrum::bench
