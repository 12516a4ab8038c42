// The training entry points: refuse configurations the system cannot run, build the objective,
// metrics and learner, then run the boosting loop with evaluation, report and early stopping.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"
#include "kestrum/learner.h"
#include "kestrum/parameters/training.h"

namespace kestrum {

// Per iteration that ran, the (label "{set}-{metric}", value) pairs in evaluation order.
using EvalHistory = std::vector<std::vector<std::pair<std::string, double>>>;

struct TrainResult {
  std::optional<uint32_t> best_iteration;  // present exactly when early stopping was set
  std::optional<double> best_score;
  Learner learner;
  EvalHistory history;
};

namespace api {

// A matrix to evaluate after every iteration, and the name its labels carry. The training
// matrix itself (the same object) is evaluated on the cached training margins.
struct EvalSet {
  const DMatrix& matrix;
  std::string name;
};

// `train_from` without an earlier model.
Result<TrainResult> train(const TrainingParameters& params, const DMatrix& dtrain,
                          std::span<const EvalSet> evals);
// Trains, continuing `previous`'s model when given. Every matrix must stay alive and unchanged
// for the call; none is modified. Returns the first error met; parameter refusals, and output
// counts whose buffers could not be indexed, come before any training work. Memory that runs
// out gives Sync "out of memory: {what was being done}", not an exception.
Result<TrainResult> train_from(const TrainingParameters& params, const DMatrix& dtrain,
                               std::span<const EvalSet> evals, const TrainResult* previous);

// The tree record's monotone and interaction constraints against the training matrix's
// column count; InvalidParameter "monotone_constraints" or "interaction_constraints".
Status check_feature_constraints(const TreeBoosterParameters& tree, uint64_t num_col);

}  // namespace api
}  // namespace kestrum
