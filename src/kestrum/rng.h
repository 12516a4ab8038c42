// The 32-bit Mersenne Twister that every random choice of a fit draws from, the uniform integer
// draw and the shuffle built on it. A plain value: copying it copies the stream position.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <utility>

namespace kestrum {

// The standard library's engine is the published MT19937 (seeding, twist and tempering), so a
// seed gives the same stream everywhere; this type fixes how its outputs become our draws.
class Mt19937 {
 public:
  explicit Mt19937(uint32_t seed) : engine_(seed) {}

  uint32_t next_u32() { return static_cast<uint32_t>(engine_()); }
  // A double in [0, 1) from two outputs, the first being the low half.
  double next_f64();

 private:
  std::mt19937 engine_;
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
