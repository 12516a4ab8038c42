// Per-feature cut points of the histogram methods: a value falls into the bin of the first cut
// above it. Built from one weighted quantile sketch per numerical column.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"

namespace kestrum {

struct HistogramCuts {
  std::vector<uint32_t> cut_ptrs{0};  // feature f's cuts: cut_values[cut_ptrs[f], cut_ptrs[f+1])
  std::vector<float> cut_values;      // ascending within a feature
  std::vector<float> min_vals;        // a value below each feature's smallest value
  std::vector<bool> categorical;      // empty when no column is categorical

  uint32_t total_bins() const { return static_cast<uint32_t>(cut_values.size()); }
  uint32_t feature_bins(uint32_t f) const { return cut_ptrs[f + 1] - cut_ptrs[f]; }
  bool is_categorical(uint32_t f) const { return f < categorical.size() && categorical[f]; }
  friend bool operator==(const HistogramCuts&, const HistogramCuts&) = default;
};

// Buffers the cut builder keeps between builds. A booster that rebuilds its cuts every round
// passes the same workspace each time, so the sketches reuse warm memory instead of faulting in
// and zeroing fresh pages. Holds no results: the cuts do not depend on what it held before.
class CutsWorkspace {
 public:
  struct Buffers;  // defined by the builder

  CutsWorkspace();
  ~CutsWorkspace();
  CutsWorkspace(CutsWorkspace&&) noexcept;
  CutsWorkspace& operator=(CutsWorkspace&&) noexcept;

  Buffers& buffers() { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

// Cuts with every row weighted by MetaInfo::weight.
Result<HistogramCuts> build_cuts(const DMatrix& dm, uint32_t max_bin);
// Cuts with row r weighted by weights[r] when given; DataShape for a wrong length,
// InvalidParameter "feature_types" for categorical codes outside [0, 16777216).
Result<HistogramCuts> build_cuts_weighted(const DMatrix& dm, uint32_t max_bin,
                                          std::optional<std::span<const float>> weights);
// The same cuts, built in `workspace`'s buffers.
Result<HistogramCuts> build_cuts_weighted(const DMatrix& dm, uint32_t max_bin,
                                          std::optional<std::span<const float>> weights,
                                          CutsWorkspace& workspace);

}  // namespace kestrum
