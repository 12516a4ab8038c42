// How the survival objectives and metrics read their labels: rows ordered by absolute time, and
// the two ends of each row's censoring interval.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/data/dmatrix.h"

namespace kestrum {

// Row indices (fewer than 2^32) ordered by absolute label (compared by bit pattern, so NaN after
// infinity), ascending or descending; equal absolute labels keep their row order. The Cox objective
// walks times upwards, its metric downwards.
std::vector<uint32_t> order_by_abs_label(std::span<const float> labels, bool descending);

// The ends of every row's censoring interval: the bound vector when set, else the labels (entry i
// for row i, without the target stride).
std::span<const float> censoring_lower(const MetaInfo& info);
std::span<const float> censoring_upper(const MetaInfo& info);

}  // namespace kestrum
