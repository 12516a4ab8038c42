// The 32-bit Mersenne Twister that every random choice of a fit draws from, the uniform integer
// draw and the shuffle built on it. A plain value: copying it copies the stream position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace kestrum {

// The published MT19937 (seeding, twist and tempering), so a seed gives the same stream
// everywhere; written out rather than taken from <random>, which every caller of the public
// header would otherwise parse.
class Mt19937 {
 public:
  explicit Mt19937(uint32_t seed);

  uint32_t next_u32() {
    if (index_ == kStateSize) twist();
    uint32_t y = state_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    return y ^ (y >> 18);
  }
  // A double in [0, 1) from two outputs, the first being the low half.
  double next_f64();

 private:
  static constexpr size_t kStateSize = 624;
  // Regenerates the whole state in place; index_ restarts at 0.
  void twist();

  std::array<uint32_t, kStateSize> state_;
  size_t index_ = kStateSize;
};

// A uniform integer in [0, n); n = 0 stops the process.
uint64_t uniform_int_below(Mt19937& rng, uint64_t n);

// Fisher-Yates from the front: for i = 2..L swap positions i-1 and uniform_int_below(rng, i).
template <class T>
void shuffle(std::span<T> items, Mt19937& rng) {
  for (size_t i = 2; i <= items.size(); ++i) {
    const size_t j = static_cast<size_t>(uniform_int_below(rng, i));
    std::swap(items[i - 1], items[j]);
  }
}

}  // namespace kestrum
