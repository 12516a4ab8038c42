// Moving evaluation margins by the new trees gives the full prediction's bits because the
// predictor adds trees one after another into each output in f32: the sum over trees [0, k) is
// the same value whether or not a round boundary fell inside it.
#include "kestrum/eval_margins.h"

#include <algorithm>
#include <utility>

#include "kestrum/gbm/gbtree.h"
#include "kestrum/predictor/predictor.h"

namespace kestrum {

EvalMargins::EvalMargins(std::vector<const DMatrix*> matrices, EvalPrediction prediction)
    : matrices_(std::move(matrices)), margins_(matrices_.size()), prediction_(prediction) {}

void EvalMargins::update(const Booster& booster, std::span<const float> base_margins) {
  const GBTree* tree = booster.tree();
  if (tree == nullptr || prediction_ == EvalPrediction::Plain) {
    for (size_t i = 0; i < matrices_.size(); ++i) {
      margins_[i] = booster.predict_margin(*matrices_[i], base_margins);
    }
    return;
  }
  const GBTreeModel& model = tree->model();
  const size_t end = model.trees.size();
  const bool appended_only = current_ && tree->edits() == edits_ && trees_ <= end &&
                             std::ranges::equal(base_margins, base_margins_);
  const size_t first = appended_only ? trees_ : 0;
  std::vector<predictor::MatrixMargins> sets;
  sets.reserve(matrices_.size());
  for (size_t i = 0; i < matrices_.size(); ++i) {
    const DMatrix& matrix = *matrices_[i];
    if (!appended_only) {
      margins_[i] = predictor::init_margin(matrix, base_margins, matrix.num_row(), model.groups());
    }
    sets.push_back({matrix, margins_[i]});
  }
  predictor::add_trees(model, first, end, sets);
  current_ = true;
  trees_ = end;
  edits_ = tree->edits();
  base_margins_.assign(base_margins.begin(), base_margins.end());
}

}  // namespace kestrum
