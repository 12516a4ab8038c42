// The bounds check of the query groups that the ranking objective and the ranking metrics walk:
// every group is read as a slice of the score and label vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace kestrum {

// Stops the process unless every (begin, end) range of `groups` runs forward and ends within
// `num_scores` scores and `num_labels` labels; the message starts with `reader` ("metric",
// "objective"). A few comparisons per group, none per row.
void check_query_groups(std::span<const std::pair<uint64_t, uint64_t>> groups, size_t num_scores,
                        size_t num_labels, std::string_view reader);

}  // namespace kestrum
