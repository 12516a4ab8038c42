// The margins of a fit's evaluation sets, kept for the length of one training call and moved by
// the trees each round adds, so that a round's evaluation walks its new trees, not the ensemble.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/booster.h"
#include "kestrum/data/dmatrix.h"

namespace kestrum {

// Incremental adds each round's new trees to the margins of the round before; Plain predicts
// every set with the whole model every round, the reference the incremental margins must equal.
enum class EvalPrediction : uint8_t { Incremental, Plain };

class EvalMargins {
 public:
  // Margins for each of `matrices`, which must outlive this and have the booster's columns.
  EvalMargins(std::vector<const DMatrix*> matrices, EvalPrediction prediction);

  // Brings every set's margins up to the booster's model after its latest round. They equal
  // `booster.predict_margin(matrix, base_margins)` bit for bit: trees only appended since the
  // last call are added; any other change of the trees (dropout's new weights, a replaced
  // ensemble) or of the base margins, and the linear booster, predict again. Runs on the
  // current pool.
  void update(const Booster& booster, std::span<const float> base_margins);
  // Set i's margins after the last update, rows × output groups.
  const std::vector<float>& margins(size_t i) const { return margins_[i]; }

 private:
  std::vector<const DMatrix*> matrices_;
  std::vector<std::vector<float>> margins_;
  EvalPrediction prediction_;
  // What the margins hold: the trees [0, trees_) of the ensemble at `edits_`, over these base
  // margins; nothing before the first update.
  bool current_ = false;
  size_t trees_ = 0;
  uint64_t edits_ = 0;
  std::vector<float> base_margins_;
};

}  // namespace kestrum
