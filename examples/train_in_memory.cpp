// Trains a small tree model on an in-memory array, watches a held-out set while it boosts, prints
// the evaluation history and predicts the margins of new rows.
#include <kestrum/kestrum.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr uint64_t kFeatures = 3;

// Rows whose label rises with the first feature and falls with the second.
kestrum::Result<kestrum::DMatrix> make_rows(uint64_t rows, uint64_t offset) {
  std::vector<float> values(rows * kFeatures);
  std::vector<float> labels(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    const float t = static_cast<float>(r + offset);
    float* row = &values[r * kFeatures];
    row[0] = std::fmod(t * 0.37f, 1.0f);
    row[1] = std::fmod(t * 0.61f, 1.0f);
    row[2] = std::fmod(t * 0.13f, 1.0f);
    labels[r] = 3.0f * row[0] - 2.0f * row[1];
  }
  // NaN marks a missing cell; this array has none.
  auto matrix = kestrum::DMatrix::from_dense(values, rows, kFeatures, NAN);
  if (!matrix) return matrix;
  if (auto set = matrix->set_labels(labels); !set) return std::unexpected(set.error());
  return matrix;
}

}  // namespace

int main() {
  auto train = make_rows(1000, 0);
  auto valid = make_rows(200, 1000);
  if (!train || !valid) {
    std::fprintf(stderr, "%s\n", (!train ? train : valid).error().debug().c_str());
    return 1;
  }

  kestrum::TrainingParameters params;
  params.num_boost_round = 20;
  auto& booster = params.booster_parameters;
  booster.learning.objective = kestrum::learning::Objective::SquaredError{};
  booster.nthread = 2;
  kestrum::BoosterKind::GbTree gbtree;
  gbtree.tree.max_depth = 4;
  gbtree.tree.eta = 0.3f;
  booster.booster = gbtree;

  const std::vector<kestrum::api::EvalSet> evals{{*train, "train"}, {*valid, "valid"}};
  auto result = kestrum::api::train(params, *train, evals);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().debug().c_str());
    return 1;
  }

  for (size_t i = 0; i < result->history.size(); i += 5) {
    std::printf("[%zu]", i);
    for (const auto& [label, value] : result->history[i])
      std::printf(" %s=%.5f", label.c_str(), value);
    std::printf("\n");
  }

  auto fresh = make_rows(4, 5000);
  if (!fresh) return 1;
  const kestrum::Learner& model = result->learner;
  const std::vector<float> margins = model.booster.predict_margin(*fresh, model.base_margins);
  for (size_t r = 0; r < margins.size(); ++r) {
    std::printf("row %zu: margin %.4f, label %.4f\n", r, margins[r], fresh->info.labels[r]);
  }
  return 0;
}
