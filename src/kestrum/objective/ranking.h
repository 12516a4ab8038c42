// The learning-to-rank objective of rank:pairwise, rank:ndcg and rank:map: logistic pair
// gradients within each query group, weighted by the metric change of swapping the pair.
#pragma once

#include <cstdint>
#include <memory>

#include "kestrum/objective/objective.h"
#include "kestrum/objective/rank_settings.h"
#include "kestrum/parameters/learning.h"

namespace kestrum {

// How a gradient call runs through the query groups: spread over the pool's workers, or one
// after another on the calling thread, the reference the parallel schedule is tested against.
enum class RankSchedule : uint8_t { Parallel, Plain };

// A fresh objective without position-bias state.
std::unique_ptr<Objective> make_lambda_rank(const RankingParameters& params, LambdaRankKind kind,
                                            RankSchedule schedule = RankSchedule::Parallel);

}  // namespace kestrum
