// The learning-to-rank objective of rank:pairwise, rank:ndcg and rank:map: logistic pair
// gradients within each query group, weighted by the metric change of swapping the pair.
#pragma once

#include <cstdint>
#include <memory>

#include "kestrum/objective/objective.h"
#include "kestrum/parameters/learning.h"

namespace kestrum {

// The metric whose change weighs a pair: none (1), NDCG or MAP.
enum class LambdaRankKind : uint8_t { Pairwise, Ndcg, Map };

// A fresh objective without position-bias state.
std::unique_ptr<Objective> make_lambda_rank(const RankingParameters& params, LambdaRankKind kind);

}  // namespace kestrum
