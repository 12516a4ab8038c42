// The partner stream of sampled pairing.
#include "kestrum/objective/rank_pairing.h"

namespace kestrum {

PairStream::PairStream(uint32_t iteration, uint32_t group) {
  const uint32_t mixed = iteration * 1000003u + group;  // wraps by design
  state_ = mixed % kModulus;
  if (state_ == 0) state_ = 1;
}

uint32_t PairStream::below(uint32_t m) {
  const uint32_t bucket = kMaxRange / m;
  const uint64_t limit = static_cast<uint64_t>(m) * bucket;
  do {
    state_ = static_cast<uint32_t>(static_cast<uint64_t>(state_) * 48271u % kModulus);
  } while (state_ >= limit);
  return state_ / bucket;
}

}  // namespace kestrum
