// The IEEE 754 total order of f32 values as a signed integer order, for the two places that rank
// by it: the loss-guided queue and the weight order of categories.
#pragma once

#include <bit>
#include <cstdint>

namespace kestrum {

// Negative values (sign bit set) have their magnitude bits flipped, so -NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN.
inline int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<int32_t>(x);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

}  // namespace kestrum
