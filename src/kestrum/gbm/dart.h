// Dropout of a `dart` fit: its settings, the trees one iteration drops, how they are chosen and
// weighted, and taking their outputs out of the training cache and back in. The tree booster holds
// one for a `dart` fit and none for a `gbtree` fit.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kestrum/data/dmatrix.h"
#include "kestrum/predictor/gbtree_model.h"
#include "kestrum/rng.h"

namespace kestrum {

struct DartSettings {
  float rate_drop = 0.0f;
  float skip_drop = 0.0f;
  float eta = 0.3f;  // the tree record's learning rate
  bool weighted = false;
  bool forest = false;  // forest normalisation instead of tree normalisation
  bool force_one_drop = false;
};

// The weight of an iteration's new trees and the factor its dropped trees' weights take.
struct DropWeights {
  float new_tree = 1.0f;
  float dropped_factor = 1.0f;
};

class Dropout {
 public:
  explicit Dropout(DartSettings settings) : settings_(settings) {}

  const DartSettings& settings() const { return settings_; }

  // The trees of `model` to drop, ascending. Draws from `rng`: the skip draw (when skip_drop is
  // above 0), one draw per tree, then the forced pick; nothing without trees.
  std::vector<uint32_t> choose(const GBTreeModel& model, Mt19937& rng) const;
  // Subtracts the weighted outputs of trees `indices` of `model` from `cache` (rows × the model's
  // groups); an index beyond the model stops the process. Runs on the current pool.
  static void remove(const GBTreeModel& model, std::span<const uint32_t> indices,
                     const DMatrix& matrix, std::span<float> cache);

  // The trees dropped in this iteration, ascending; empty outside an iteration.
  std::span<const uint32_t> dropped() const { return dropped_; }
  void set_dropped(std::vector<uint32_t> indices) { dropped_ = std::move(indices); }
  // The weights of this iteration's trees, `trees_per_iteration` of them (groups × parallel
  // trees); 1 and 1 when nothing was dropped.
  DropWeights weights(uint64_t trees_per_iteration) const;
  // Ends the iteration: each dropped tree's weight takes `dropped_factor` and its outputs go back
  // into `cache` with the new weight; nothing stays dropped. Runs on the current pool.
  void restore(GBTreeModel& model, float dropped_factor, const DMatrix& matrix,
               std::span<float> cache);

 private:
  DartSettings settings_;
  std::vector<uint32_t> dropped_;
};

}  // namespace kestrum
