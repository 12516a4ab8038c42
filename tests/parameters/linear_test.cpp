// The linear booster record: rate checks, the page size, and the updater/selector pairing.
#include "kestrum/parameters/linear.h"

#include <gtest/gtest.h>

#include <limits>

#include "fixtures/expect.h"

namespace kestrum {
namespace {

// Builds the message that shotgun's check gives for a selector it refuses, naming that selector
// and pointing to coord_descent.
std::string shotgun_refuses(const char* selector) {
  return fmt::format(
      "the `shotgun` updater supports only `cyclic` and `shuffle`, got `{}`; use updater "
      "`coord_descent`",
      selector);
}

// The default updater refuses random, greedy and thrifty, so it behaves as shotgun here. The
// checks run in the order eta, lambda, alpha, tolerance, max_row_perbatch, then the selector. The
// last three cases each set two bad fields to prove this. eta 0 and max_row_perbatch 1 are the
// lowest values accepted.
TEST(LinearBoosterParameters, ChecksInOrder) {
  struct Case {
    const char* label;
    void (*edit)(LinearBoosterParameters&);
    const char* name;
    // An empty string means the case passes. It is turned into the null reason Matches expects at
    // the call below.
    std::string reason;  // empty: passes
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, "", ""},
      {"eta 0", [](auto& p) { p.eta = 0.0f; }, "", ""},
      {"eta", [](auto& p) { p.eta = -1.0f; }, "eta", "must be >= 0, got -1"},
      {"lambda", [](auto& p) { p.lambda = std::numeric_limits<float>::quiet_NaN(); }, "lambda",
       "must be a finite number, got NaN"},
      {"alpha", [](auto& p) { p.alpha = -0.5f; }, "alpha", "must be >= 0, got -0.5"},
      {"tolerance", [](auto& p) { p.tolerance = std::numeric_limits<float>::infinity(); },
       "tolerance", "must be a finite number, got inf"},
      {"max_row_perbatch 0", [](auto& p) { p.max_row_perbatch = 0; }, "max_row_perbatch",
       "must be >= 1, got 0"},
      {"max_row_perbatch 1", [](auto& p) { p.max_row_perbatch = 1; }, "", ""},
      {"shotgun shuffle", [](auto& p) { p.feature_selector = FeatureSelector::Shuffle; }, "", ""},
      {"shotgun random", [](auto& p) { p.feature_selector = FeatureSelector::Random; },
       "feature_selector", shotgun_refuses("random")},
      {"shotgun greedy", [](auto& p) { p.feature_selector = FeatureSelector::Greedy; },
       "feature_selector", shotgun_refuses("greedy")},
      {"shotgun thrifty", [](auto& p) { p.feature_selector = FeatureSelector::Thrifty; },
       "feature_selector", shotgun_refuses("thrifty")},
      {"alpha before tolerance",
       [](auto& p) {
         // Both fields are bad, but alpha is reported because it is checked before tolerance.
         p.tolerance = -1.0f;
         p.alpha = -2.0f;
       },
       "alpha", "must be >= 0, got -2"},
      {"tolerance before max_row_perbatch",
       [](auto& p) {
         p.max_row_perbatch = 0;
         p.tolerance = -1.0f;
       },
       "tolerance", "must be >= 0, got -1"},
      {"max_row_perbatch before selector",
       [](auto& p) {
         p.feature_selector = FeatureSelector::Greedy;
         p.max_row_perbatch = 0;
       },
       "max_row_perbatch", "must be >= 1, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LinearBoosterParameters p;
    c.edit(p);
    // c_str points into the case's own string, which lives in cases for the whole call.
    EXPECT_TRUE(Matches(p.validate(), c.name, c.reason.empty() ? nullptr : c.reason.c_str()));
  }
}

// With coord_descent the shotgun refusal does not apply, and every selector in
// kFeatureSelectorTexts passes.
TEST(LinearBoosterParameters, CoordinateDescentAcceptsEverySelector) {
  for (const auto& [selector, text] : kFeatureSelectorTexts) {
    SCOPED_TRACE(text);
    LinearBoosterParameters p;
    p.updater = LinearUpdater::CoordDescent;
    p.feature_selector = selector;
    EXPECT_TRUE(fixtures::Succeeds(p.validate()));
  }
}

// Each enumerator formats as its configuration text through fmt.
TEST(LinearEnumerations, PrintTheirConfigurationTexts) {
  EXPECT_EQ(fmt::format("{} {}", LinearUpdater::Shotgun, LinearUpdater::CoordDescent),
            "shotgun coord_descent");
  EXPECT_EQ(fmt::format("{} {} {} {} {}", FeatureSelector::Cyclic, FeatureSelector::Shuffle,
                        FeatureSelector::Random, FeatureSelector::Greedy, FeatureSelector::Thrifty),
            "cyclic shuffle random greedy thrifty");
}

}  // namespace
}  // namespace kestrum
