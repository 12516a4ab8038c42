// The wide partner listing against the plain loop: the same partners and the same exp argument
// bits for every top document of groups around the vector width, with ties, NaN labels of both
// signs, signed zeros and non-finite scores.
#include "kestrum/objective/rank_partners.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "fixtures/float_bits.h"
#include "fixtures/simd_levels.h"
#include "fixtures/special_values.h"
#include "kestrum/rng.h"

namespace kestrum {
namespace {

class RankPartners : public fixtures::AtSimdLevel {};

TEST_P(RankPartners, ListThePlainPartnersAndArguments) {
  const float labels_drawn[] = {0.0f, 1.0f, 2.0f, 2.0f, kNaN, -kNaN, -0.0f};
  const float scores_drawn[] = {0.5f, -1.25f, 0.0f, -0.0f, kInf, -kInf, kNaN, 3.0f};
  Mt19937 rng(5);
  const ListPartners wide = partner_lister();
  for (const uint32_t s : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 40u}) {
    SCOPED_TRACE(s);
    std::vector<float> labels(s);
    std::vector<float> scores(s);
    for (uint32_t i = 0; i < s; ++i) {
      labels[i] = labels_drawn[uniform_int_below(rng, std::size(labels_drawn))];
      scores[i] = scores_drawn[uniform_int_below(rng, std::size(scores_drawn))];
    }
    const RankedGroup group{labels, scores};
    for (uint32_t r = 0; r < s; ++r) {
      SCOPED_TRACE(r);
      std::vector<uint32_t> got_partners(s + kPartnerSlack);
      std::vector<uint32_t> partners(s + kPartnerSlack);
      std::vector<float> got_args(s + kPartnerSlack);
      std::vector<float> args(s + kPartnerSlack);
      const uint32_t got = wide(group, r, got_partners.data(), got_args.data());
      const uint32_t expected = list_partners_plain(group, r, partners.data(), args.data());
      ASSERT_EQ(got, expected);
      got_partners.resize(got);
      partners.resize(expected);
      EXPECT_EQ(got_partners, partners);
      EXPECT_EQ(float_bits(std::span(got_args).first(got)),
                float_bits(std::span(args).first(expected)));
    }
  }
}

// A document's partners are exactly those after it with another label: NaN labels differ from
// every label, themselves included, and put the top document on the higher side.
TEST(RankPartnersPlain, PairWithDifferentLabelsOnly) {
  const std::vector<float> labels = {1.0f, 1.0f, 2.0f, kNaN, 0.0f};
  const std::vector<float> scores = {4.0f, 3.0f, 2.0f, 1.0f, 0.5f};
  const RankedGroup group{labels, scores};
  std::vector<uint32_t> partners(5 + kPartnerSlack);
  std::vector<float> args(5 + kPartnerSlack);
  ASSERT_EQ(list_partners_plain(group, 0, partners.data(), args.data()), 3u);
  EXPECT_EQ(partners[0], 2u);
  EXPECT_EQ(args[0], -(2.0f - 4.0f));  // the partner is higher: -(sh - sl)
  EXPECT_EQ(partners[1], 3u);
  EXPECT_EQ(args[1], -(4.0f - 1.0f));  // a NaN label is never higher
  EXPECT_EQ(partners[2], 4u);
  EXPECT_EQ(args[2], -(4.0f - 0.5f));
  ASSERT_EQ(list_partners_plain(group, 3, partners.data(), args.data()), 1u);
  EXPECT_EQ(partners[0], 4u);
}

INSTANTIATE_TEST_SUITE_P(Levels, RankPartners, ::testing::ValuesIn(fixtures::simd_levels()),
                         fixtures::simd_level_name);

}  // namespace
}  // namespace kestrum
