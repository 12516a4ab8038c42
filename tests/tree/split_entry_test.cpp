// The best-split record: the replace rule's ties and NaNs, the packed feature and default
// direction, and the least loss change a split needs.
#include "kestrum/tree/split_entry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrum {
namespace {

// Used as a loss change to check how the replace rule treats NaN on either side.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// `update` returns whether the candidate took over. A larger loss wins. An equal loss wins only
// with a lower feature. When either loss is NaN, the feature alone decides.
TEST(SplitEntry, ReplaceRulePrefersLowerFeatureOnTies) {
  struct Case {
    const char* name;
    float stored_loss;
    uint32_t stored_feature;
    bool stored_default_left;
    float loss;
    uint32_t feature;
    bool replaces;
  };
  const Case cases[] = {
      {"equal loss, lower feature", 2.0f, 5, false, 2.0f, 3, true},
      {"equal loss, same feature", 2.0f, 5, false, 2.0f, 5, false},
      {"equal loss, higher feature", 2.0f, 5, false, 2.0f, 7, false},
      {"larger loss, higher feature", 2.0f, 5, false, 2.5f, 7, true},
      {"smaller loss, lower feature", 2.0f, 5, false, 1.5f, 3, false},
      {"default-left flag is not part of the feature", 2.0f, 3, true, 2.0f, 3, false},
      {"default-left, strictly larger", 2.0f, 3, true, 2.0001f, 3, true},
      {"new entry against 0", 0.0f, 0, false, 0.0f, 0, false},
      {"new entry against negative", 0.0f, 0, false, -1.0f, 4, false},
      {"new entry against tiny positive", 0.0f, 0, false, 1e-30f, 4, true},
      {"NaN candidate, lower feature", 2.0f, 5, false, kNaN, 3, true},
      {"NaN candidate, higher feature", 2.0f, 5, false, kNaN, 7, false},
      {"NaN stored, lower feature", kNaN, 5, false, 1.0f, 3, true},
      {"NaN stored, higher feature", kNaN, 5, false, 1.0f, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitEntry stored;
    stored.loss_chg = c.stored_loss;
    // Only the stored entry may carry the default-left bit, while the candidate packs false. A tie
    // on the same feature therefore shows that the flag takes no part in the comparison.
    stored.sindex = SplitEntry::pack_sindex(c.stored_feature, c.stored_default_left);
    // These sums differ from a default entry's, so a copy of the candidate's fields is visible.
    const GradStats left{1.0, 2.0};
    const GradStats right{-1.0, 3.0};

    SplitEntry candidate;
    candidate.loss_chg = c.loss;
    candidate.sindex = SplitEntry::pack_sindex(c.feature, false);
    candidate.split_value = 0.75f;
    candidate.is_cat = true;
    candidate.left_sum = left;
    candidate.right_sum = right;

    SplitEntry by_entry = stored;
    EXPECT_EQ(by_entry.update(candidate), c.replaces);
    SplitEntry by_fields = stored;
    // The field-by-field overload must decide and copy exactly as the entry overload does.
    EXPECT_EQ(by_fields.update(c.loss, c.feature, false, 0.75f, true, left, right), c.replaces);
    // The loss change is not compared here, since NaN losses would fail ==.
    for (const SplitEntry* e : {&by_entry, &by_fields}) {
      const SplitEntry& expected = c.replaces ? candidate : stored;
      EXPECT_EQ(e->sindex, expected.sindex);
      EXPECT_EQ(e->split_value, expected.split_value);
      EXPECT_EQ(e->is_cat, expected.is_cat);
      EXPECT_EQ(e->left_sum, expected.left_sum);
      EXPECT_EQ(e->right_sum, expected.right_sum);
    }
  }
}

TEST(SplitEntry, PacksFeatureAndDefaultDirection) {
  SplitEntry e;
  EXPECT_EQ(e.split_index(), 0u);
  EXPECT_FALSE(e.default_left());
  // The feature sits in the low 31 bits and the default-left flag in the top bit: 0x7FFFFFFE |
  // 0x80000000 = 0xFFFFFFFE.
  e.sindex = SplitEntry::pack_sindex(0x7FFFFFFEu, true);
  EXPECT_EQ(e.sindex, 0xFFFFFFFEu);
  EXPECT_EQ(e.split_index(), 0x7FFFFFFEu);
  EXPECT_TRUE(e.default_left());
  e.sindex = SplitEntry::pack_sindex(12, false);
  EXPECT_EQ(e.split_index(), 12u);
  EXPECT_FALSE(e.default_left());
}

TEST(SplitEntry, MinimumSplitLossIsTheF32NearestOneMillionth) {
  // Compares bits rather than floats, so a constant that differs only in its last bit fails.
  EXPECT_EQ(std::bit_cast<uint32_t>(kMinSplitLossChange), 0x358637BDu);
}

}  // namespace
}  // namespace kestrum
