// The ranking gradient spread over workers, at every instruction-set level, against the plain
// schedule: every configuration of pairing, metric, normalisation, score gap, gain, debiasing and
// weights gives the same gradient pairs and position-bias sums at 1, 2 and 8 threads, call after
// call (with the labels changed in between, which must not reuse what the earlier labels gave), on
// groups that hold NaN labels, ties, a single row, no row and more documents than the pairing's top
// k.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/meta_info.h"
#include "fixtures/simd_levels.h"
#include "kestrum/objective/position_bias.h"
#include "kestrum/objective/rank_gradient.h"
#include "kestrum/objective/rank_gradient_plain.h"
#include "kestrum/objective/rank_settings.h"
#include "kestrum/rng.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

enum class Weighting : uint8_t { None, PerRow, PerGroup };

// Enough groups for several parallel pieces, of sizes 0 to 40; the seed draws the labels.
MetaInfo ranking_data(Weighting weighting, uint32_t seed) {
  static constexpr uint64_t kSizes[] = {1, 0, 2, 3, 7, 12, 33, 5, 40, 9};
  Mt19937 rng(seed);
  std::vector<uint64_t> group_ptr{0};
  for (int repeat = 0; repeat < 15; ++repeat) {
    for (const uint64_t s : kSizes) group_ptr.push_back(group_ptr.back() + s);
  }
  std::vector<float> labels(group_ptr.back());
  for (float& y : labels) {
    y = uniform_int_below(rng, 30) == 0 ? std::numeric_limits<float>::quiet_NaN()
                                        : static_cast<float>(uniform_int_below(rng, 5));
  }
  MetaInfo info = make_groups(std::move(labels), group_ptr);
  const size_t num_weights = weighting == Weighting::PerRow ? info.num_row : group_ptr.size() - 1;
  if (weighting != Weighting::None) {
    info.weights.emplace(num_weights);
    for (float& w : *info.weights) w = 0.25f + static_cast<float>(rng.next_f64());
  }
  return info;
}

// Scores of one call, with ties: multiples of 1/8.
std::vector<float> scores_for(uint64_t rows, uint32_t call) {
  Mt19937 rng(100 + call);
  std::vector<float> margins(rows);
  for (float& m : margins) m = static_cast<float>(uniform_int_below(rng, 33)) / 8.0f - 2.0f;
  return margins;
}

struct Config {
  LambdaRankKind kind;
  RankingParameters params;
  Weighting weighting;
};

std::string describe(const Config& c) {
  const auto& p = c.params;
  return testing::PrintToString(
      std::vector<int>{static_cast<int>(c.kind), static_cast<int>(p.lambdarank_pairing),
                       static_cast<int>(p.lambdarank_num_pair_per_sample.value_or(0)),
                       p.lambdarank_debias, p.lambdarank_normalize, p.lambdarank_score_gap,
                       p.lambdarank_exp_gain, static_cast<int>(c.weighting)});
}

// Every (kind, pairing, pairs per sample) with the switch settings of even parity, which hold
// every combination of any two switches; the weighting turns with them so that each kind meets
// all three.
std::vector<Config> configs() {
  std::vector<Config> out;
  const std::optional<uint32_t> pair_counts[] = {std::nullopt, 1, 4};
  for (const auto kind : {LambdaRankKind::Pairwise, LambdaRankKind::Ndcg, LambdaRankKind::Map}) {
    for (const auto pairing : {LambdarankPairing::TopK, LambdarankPairing::Sampled}) {
      for (const auto& pairs : pair_counts) {
        for (uint32_t bits = 0; bits < 16; ++bits) {
          if (std::popcount(bits) % 2 != 0) continue;
          RankingParameters p;
          p.lambdarank_pairing = pairing;
          p.lambdarank_num_pair_per_sample = pairs;
          p.lambdarank_bias_norm = 0.5;
          p.lambdarank_debias = (bits & 1) != 0;
          p.lambdarank_normalize = (bits & 2) != 0;
          p.lambdarank_score_gap = (bits & 4) != 0;
          p.lambdarank_exp_gain = (bits & 8) != 0;
          out.push_back({kind, p, static_cast<Weighting>((bits + out.size()) % 3)});
        }
      }
    }
  }
  return out;
}

// The accumulators and factors carry the same bits.
void expect_same_bias(const PositionBias& got, const PositionBias& expected) {
  const auto bits = [](const std::vector<double>& v) {
    std::vector<uint64_t> out;
    for (const double x : v) out.push_back(std::bit_cast<uint64_t>(x));
    return out;
  };
  EXPECT_EQ(bits(got.lambda_plus), bits(expected.lambda_plus));
  EXPECT_EQ(bits(got.lambda_minus), bits(expected.lambda_minus));
  EXPECT_EQ(bits(got.t_plus), bits(expected.t_plus));
  EXPECT_EQ(bits(got.t_minus), bits(expected.t_minus));
}

// Factors of 24 positions: groups longer than that have pairs beyond them.
constexpr size_t kBiasPositions = 24;

class RankGradientSchedules : public fixtures::AtSimdLevel {};

TEST_P(RankGradientSchedules, ParallelGroupsGiveThePlainBitsAtAnyThreadCount) {
  const MetaInfo data[] = {ranking_data(Weighting::None, 11), ranking_data(Weighting::PerRow, 11),
                           ranking_data(Weighting::PerGroup, 11)};
  const MetaInfo relabelled[] = {ranking_data(Weighting::None, 12),
                                 ranking_data(Weighting::PerRow, 12),
                                 ranking_data(Weighting::PerGroup, 12)};
  const size_t thread_counts[] = {1, 2, 8};
  for (const Config& c : configs()) {
    SCOPED_TRACE(describe(c));
    const LambdaRankSettings settings{
        .kind = c.kind,
        .pairing = c.params.lambdarank_pairing,
        .num_pair_per_sample = c.params.lambdarank_num_pair_per_sample,
        .normalize = c.params.lambdarank_normalize,
        .score_gap = c.params.lambdarank_score_gap,
        .exp_gain = c.params.lambdarank_exp_gain};
    std::optional<PositionBias> plain_bias;
    std::vector<std::optional<PositionBias>> biases(std::size(thread_counts));
    if (c.params.lambdarank_debias) {
      plain_bias.emplace(kBiasPositions, c.params.lambdarank_bias_norm);
      for (auto& bias : biases) bias.emplace(kBiasPositions, c.params.lambdarank_bias_norm);
    }
    std::vector<RankGradient> parallel(std::size(thread_counts));
    // Later calls divide by the factors the earlier ones learnt.
    for (uint32_t call = 0; call < 3; ++call) {
      SCOPED_TRACE(call);
      const MetaInfo& info = (call == 1 ? relabelled : data)[static_cast<int>(c.weighting)];
      const auto groups = info.groups();
      const std::vector<float> margins = scores_for(info.num_row, call);
      const RankInputs in{settings, margins, info, groups, call, group_ratio(info, groups.size())};
      std::vector<GradientPair> expected(margins.size());
      plain_rank_gradient(in, plain_bias ? &*plain_bias : nullptr, expected);
      for (size_t i = 0; i < std::size(thread_counts); ++i) {
        SCOPED_TRACE(thread_counts[i]);
        std::vector<GradientPair> got(margins.size());
        PositionBias* bias = biases[i] ? &*biases[i] : nullptr;
        pool(thread_counts[i]).install([&] { parallel[i].run(in, bias, got); });
        expect_same_pair_bits(got, expected);
        if (bias != nullptr) expect_same_bias(*bias, *plain_bias);
        if (HasFailure()) return;
        if (bias != nullptr) bias->update();
      }
      if (plain_bias) plain_bias->update();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, RankGradientSchedules,
                         ::testing::ValuesIn(fixtures::simd_levels()), fixtures::simd_level_name);

}  // namespace
}  // namespace kestrum
