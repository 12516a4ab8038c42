// Gradients over several parallel pieces of rows carry the same bits at any thread count, and the
// Cox objective's kept time order follows a change of labels.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fixtures/expect.h"
#include "kestrum/objective/objective.h"
#include "kestrum/rng.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

constexpr uint64_t kRows = 10007;  // a few pieces and a short last one

MetaInfo make_info(const std::vector<float>& labels, Mt19937& rng) {
  MetaInfo info;
  info.num_row = labels.size();
  info.num_target = 1;
  info.labels = labels;
  info.weights.emplace(labels.size());
  for (float& w : *info.weights) w = 0.5f + static_cast<float>(rng.next_f64());
  return info;
}

// Counts 0..3, which every tested objective accepts (class labels below num_class = 4).
MetaInfo count_labels(Mt19937& rng) {
  std::vector<float> labels(kRows);
  for (float& y : labels) y = static_cast<float>(uniform_int_below(rng, 4));
  return make_info(labels, rng);
}

// Survival times with many ties; negative ones are censored.
std::vector<float> survival_times(Mt19937& rng) {
  std::vector<float> labels(kRows);
  for (float& y : labels) {
    y = static_cast<float>(1 + uniform_int_below(rng, 300));
    if (uniform_int_below(rng, 4) == 0) y = -y;
  }
  return labels;
}

std::vector<float> margins_for(uint64_t outputs, Mt19937& rng) {
  std::vector<float> m(kRows * outputs);
  for (float& v : m) v = static_cast<float>(rng.next_f64() * 2.0 - 1.0);
  return m;
}

// `out` as a fit hands it in: empty in the first round, holding the last round's pairs after.
std::vector<GradientPair> gradients_on(size_t threads, Objective& objective,
                                       const std::vector<float>& margins, const MetaInfo& info,
                                       std::vector<GradientPair> out = {}) {
  pool(threads).install([&] { objective.get_gradient(margins, info, 0, out); });
  return out;
}

std::unique_ptr<Objective> make(const learning::Objective& selector) {
  return *objective::create(selector, 1.0f);
}

const std::vector<learning::Objective>& tested_objectives() {
  static const std::vector<learning::Objective> selectors = {
      learning::Objective::SquaredError{},
      learning::Objective::BinaryLogistic{},
      learning::Objective::LogitRaw{},
      learning::Objective::PseudoHuberError{1.0f},
      learning::Objective::Poisson{0.7f},
      learning::Objective::Tweedie{1.5f},
      learning::Objective::QuantileError{{0.2f, 0.8f}},
      learning::Objective::Softprob{4},
      learning::Objective::Cox{},
  };
  return selectors;
}

// Labels every objective of `selector`'s kind accepts, with row weights.
MetaInfo labels_for(const learning::Objective& selector, Mt19937& rng) {
  MetaInfo info = count_labels(rng);
  if (std::holds_alternative<learning::Objective::Cox>(selector.value)) {
    info.labels = survival_times(rng);
  }
  // Binary objectives read labels in [0, 1].
  if (selector.text().starts_with("binary")) {
    for (float& y : info.labels) y = y >= 2.0f ? 1.0f : 0.0f;
  }
  return info;
}

struct Inputs {
  MetaInfo info;
  std::vector<float> margins;
};

Inputs inputs_for(const learning::Objective& selector, uint64_t seed) {
  Mt19937 rng(seed);
  MetaInfo info = labels_for(selector, rng);
  std::vector<float> margins = margins_for(make(selector)->num_output_group(info), rng);
  return {std::move(info), std::move(margins)};
}

TEST(ObjectiveThreads, SameGradientsAtAnyThreadCount) {
  for (const learning::Objective& selector : tested_objectives()) {
    SCOPED_TRACE(std::string(selector.text()));
    const auto [info, margins] = inputs_for(selector, 23);
    const auto one = gradients_on(1, *make(selector), margins, info);
    for (const size_t threads : {2u, 8u}) {
      SCOPED_TRACE(threads);
      expect_same_pair_bits(gradients_on(threads, *make(selector), margins, info), one);
    }
  }
}

// Every round after the first hands in the last round's pairs, and a longer vector may come in:
// nothing of either may survive into the result.
TEST(ObjectiveThreads, ReusedOutputKeepsNothingStale) {
  const GradientPair stale{std::numeric_limits<float>::quiet_NaN(), -7.0f};
  for (const learning::Objective& selector : tested_objectives()) {
    SCOPED_TRACE(std::string(selector.text()));
    const auto [info, margins] = inputs_for(selector, 31);
    const auto fresh = gradients_on(8, *make(selector), margins, info);
    for (const size_t extra : {0u, 5u}) {
      SCOPED_TRACE(extra);
      expect_same_pair_bits(gradients_on(8, *make(selector), margins, info,
                                         std::vector<GradientPair>(fresh.size() + extra, stale)),
                            fresh);
    }
  }
}

TEST(ObjectiveThreads, CoxFollowsChangedLabels) {
  Mt19937 rng(29);
  MetaInfo info = make_info(survival_times(rng), rng);
  const auto margins = margins_for(1, rng);
  const auto kept = make(learning::Objective::Cox{});
  gradients_on(8, *kept, margins, info);
  // Same count, different times: an order kept from the first labels would be stale.
  for (float& y : info.labels) y = y > 0.0f ? 301.0f - y : y;
  expect_same_pair_bits(gradients_on(8, *kept, margins, info),
                        gradients_on(8, *make(learning::Objective::Cox{}), margins, info));
}

}  // namespace
}  // namespace kestrum
