// Base-score estimation on metadata shorter than its row count, and ranking gradients on query
// groups beyond the margins or labels, stop the process as the gradient paths do instead of
// reading past the vectors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "fixtures/meta_info.h"
#include "kestrum/objective/classification.h"
#include "kestrum/objective/objective.h"
#include "kestrum/objective/ranking.h"
#include "kestrum/objective/survival.h"

namespace kestrum {
namespace {

// Each case builds a fresh objective, then EXPECT_DEATH runs init_estimation in a child process
// and matches the expected message against its error output. Weights or bounds shorter than the
// rows must stop the run with that message.
TEST(ShortInputs, EstimationStops) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Objective>()> make;
    MetaInfo info;
    const char* message;
  };
  // Both bound vectors start with three rows; cutting only the lower one to a single entry leaves
  // the upper bounds and labels at full length.
  MetaInfo short_bounds = make_bounds({1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f});
  short_bounds.label_lower_bound->resize(1);
  const auto softmax = [] { return make_softmax_multiclass(2, false); };
  const auto aft = [] { return make_aft_survival(1.0f, AftDistribution::Normal); };
  const Case cases[] = {
      {"softmax, one weight for three rows", softmax,
       make_info({0.0f, 1.0f, 1.0f}, 1, std::vector{1.0f}),
       "objective: weight vector shorter than the row count"},
      {"aft, one weight for three rows", aft,
       make_bounds({1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, std::vector{1.0f}),
       "objective: weight vector shorter than the rows read"},
      {"aft, one lower bound for three rows", aft, short_bounds,
       "objective: label or bound vector shorter than the rows read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside EXPECT_DEATH so that only init_estimation runs under the death check.
    const std::unique_ptr<Objective> objective = c.make();
    EXPECT_DEATH(objective->init_estimation(c.info), c.message);
  }
}

// Each case makes one get_gradient call on 64 margins of 0.5. It expects the process to die with
// the message naming how the groups overrun the margins or labels, or with the message for
// descending boundaries.
TEST(ShortInputs, RankingGradientStops) {
  constexpr size_t kRows = 64;
  struct Case {
    const char* name;
    LambdaRankKind kind;
    LambdarankPairing pairing;
    size_t margins;
    MetaInfo info;
    const char* message;
  };
  // One group of every row, of which only half carry a label; built at its final size so that a
  // read one past the end is a read past the allocation.
  MetaInfo short_labels = make_groups(std::vector<float>(kRows / 2, 1.0f), {});
  // Raising num_row to 64 against 32 labels makes the single group reach past the label vector.
  short_labels.num_row = kRows;
  const auto labels = [](size_t n) {
    std::vector<float> out(n);
    // Labels cycle 0, 1, 2, so every group mixes relevance levels.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i % 3);
    return out;
  };
  constexpr const char* kPastMargins = "objective: score vector shorter than the query groups";
  constexpr const char* kPastLabels = "objective: label vector shorter than the query groups";
  constexpr const char* kDescend = "objective: query group boundaries descend";
  // Boundaries {0, 16, 100} end a group at row 100 against 64 margins. {0, 16, 64} over 32 labels
  // ends past the labels. {0, 48, 16, 64} steps back from 48 to 16.
  const Case cases[] = {
      {"pairwise, labels for half the rows", LambdaRankKind::Pairwise, LambdarankPairing::TopK,
       kRows, short_labels, kPastLabels},
      {"ndcg, labels for half the rows", LambdaRankKind::Ndcg, LambdarankPairing::Sampled, kRows,
       short_labels, kPastLabels},
      {"ndcg, a group past the margins", LambdaRankKind::Ndcg, LambdarankPairing::TopK, kRows,
       make_groups(labels(100), {0, 16, 100}), kPastMargins},
      {"map, a group past the margins", LambdaRankKind::Map, LambdarankPairing::Sampled, kRows,
       make_groups(labels(100), {0, 16, 100}), kPastMargins},
      {"pairwise, a group past the labels", LambdaRankKind::Pairwise, LambdarankPairing::TopK,
       kRows, make_groups(labels(kRows / 2), {0, 16, kRows}), kPastLabels},
      {"map, boundaries that descend", LambdaRankKind::Map, LambdarankPairing::TopK, kRows,
       make_groups(labels(kRows), {0, 48, 16, kRows}), kDescend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RankingParameters params;
    params.lambdarank_pairing = c.pairing;
    const std::unique_ptr<Objective> objective = make_lambda_rank(params, c.kind);
    const std::vector<float> margins(c.margins, 0.5f);
    std::vector<GradientPair> out;
    EXPECT_DEATH(objective->get_gradient(margins, c.info, 0, out), c.message);
  }
}

}  // namespace
}  // namespace kestrum
