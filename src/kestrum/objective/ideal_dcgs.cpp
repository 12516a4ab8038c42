/*
 * Keeps one inverse ideal DCG per query group and recomputes it only when an input changes.
 * inverses asks holds whether the stored labels (compared bit for bit), group bounds, pairing,
 * top_k and exp_gain all match; if they do, it returns the stored values, otherwise it copies them
 * and refills every group in parallel pieces.
 */
#include "kestrum/objective/ideal_dcgs.h"

#include <algorithm>
#include <cstring>

#include "kestrum/objective/rank_delta.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// Groups per parallel piece of a refill.
constexpr size_t kGroupsPerPiece = 256;

bool same_bits(std::span<const float> a, std::span<const float> b) {
  // A NaN label matches itself under this comparison, while 0.0 and -0.0 count as a change.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

}  // namespace

bool IdealDcgs::holds(const RankInputs& in) const {
  const LambdaRankSettings& s = in.settings;
  return filled_ && s.pairing == pairing_ && s.top_k() == top_k_ && s.exp_gain == exp_gain_ &&
         std::ranges::equal(in.groups, groups_) && same_bits(in.info.labels, labels_);
}

std::span<const double> IdealDcgs::inverses(const RankInputs& in) {
  if (holds(in)) return inverses_;
  const LambdaRankSettings& s = in.settings;
  labels_.assign(in.info.labels.begin(), in.info.labels.end());
  groups_.assign(in.groups.begin(), in.groups.end());
  pairing_ = s.pairing;
  top_k_ = s.top_k();
  exp_gain_ = s.exp_gain;
  inverses_.resize(groups_.size());
  // The labels' order within a group does not matter: the ideal DCG sorts them.
  parallel_for_chunks(groups_.size(), kGroupsPerPiece, [&](size_t, size_t first, size_t last) {
    // One scratch buffer per piece is reused across its groups, and each group writes only its own
    // slot of inverses_.
    std::vector<float> scratch;
    for (size_t g = first; g < last; ++g) {
      const auto [begin, end] = groups_[g];
      const std::span<const float> labels = std::span(labels_).subspan(begin, end - begin);
      inverses_[g] = inv_idcg(labels, s.ideal_positions(labels.size()), exp_gain_, scratch);
    }
  });
  filled_ = true;
  return inverses_;
}

}  // namespace kestrum
