// The metrics that depend on the order of the predictions: the query-group scores pre, ndcg and
// map, the areas under the ROC and precision-recall curves, and the approximate median
// significance. Higher is better for all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kestrum/metric/metric.h"

namespace kestrum {

enum class RankScoreKind : uint8_t { Pre, Ndcg, Map };

// Named `base_name`, then "@{cut}" when the cut is set, then "-" when `minus` is set; `minus`
// makes groups without a usable ideal score count 0 instead of 1.
std::unique_ptr<Metric> make_rank_score(RankScoreKind kind, std::string_view base_name,
                                        std::optional<uint32_t> cut, bool minus);

// "auc" (area under the ROC curve) or, with `pr`, "aucpr" (under the precision-recall curve);
// per query group when the matrix has two or more groups.
std::unique_ptr<Metric> make_auc(bool pr);

// "ams@{ratio}": the approximate median significance over the top `ratio` of the predictions.
std::unique_ptr<Metric> make_ams(float ratio);

}  // namespace kestrum
