// The benchmark table: 21 groups of cases, each group sweeping one setting with everything else
// at its default. The whole table, with every case-owned data set, is built before any fit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/bench_options.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"
#include "kestrum/parameters/training.h"

namespace kestrum::bench {

struct Case {
  TrainingParameters params;
  std::string name;
  std::optional<DMatrix> data;  // absent: the shared data set

  // This case owning `matrix` as its data set (any earlier one is released).
  Case with_data(DMatrix matrix) &&;
};

struct Group {
  std::vector<Case> cases;  // in report order; the first is the reference of the ratio column
  std::string_view name;    // not unique: the filter may select several groups
};

// `tree` as a gbtree booster with the options' rounds and threads, silent and without warnings,
// everything else at its default.
TrainingParameters base_params(const TreeBoosterParameters& tree, const BenchOptions& options);

// The 21 groups in their fixed order, or the first error of a data builder.
Result<std::vector<Group>> groups(const BenchOptions& options);

}  // namespace kestrum::bench
