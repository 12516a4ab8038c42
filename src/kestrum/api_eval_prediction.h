// The training call with a choice of how the evaluation sets are predicted, which only the tests
// and the micro-benchmarks need; it is not installed. api.h declares the types it names.
#pragma once

#include <span>

#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"
#include "kestrum/eval_margins.h"
#include "kestrum/parameters/training.h"

namespace kestrum {

struct TrainResult;

namespace api {

struct EvalSet;

// `train_from` with the evaluation sets other than the training matrix predicted the way
// `prediction` says; `train_from` moves their margins by each round's new trees, and
// EvalPrediction::Plain, which predicts them with every tree every round, is the reference it
// is tested against.
Result<TrainResult> train_from(const TrainingParameters& params, const DMatrix& dtrain,
                               std::span<const EvalSet> evals, const TrainResult* previous,
                               EvalPrediction prediction);

}  // namespace api
}  // namespace kestrum
