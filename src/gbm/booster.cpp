// Dispatch of the learner's booster-independent questions to the booster it holds.
#include "gbm/booster.h"

#include "predictor/predictor.h"

namespace kestrum {

// Returns "dart" when the held tree booster's dart() reports true, and "gbtree" otherwise.
std::string_view Booster::kind_text() const {
  const GBTree* t = tree();
  return t->dart() ? "dart" : "gbtree";
}

// Both counts come from the tree booster's model: the iterations as the model reports them, the
// trees as the length of its tree list.
uint64_t Booster::iterations() const { return tree()->model().iterations(); }

size_t Booster::num_trees() const { return tree()->model().trees.size(); }

std::vector<float> Booster::predict_margin(const DMatrix& matrix,
                                           std::span<const float> base_margin, size_t first,
                                           size_t end) const {
  // Passes the base margins and the tree range [first, end) unchanged to the predictor, which
  // reads only the model.
  return predictor::predict_margin(tree()->model(), matrix, base_margin, first, end);
}

}  // namespace kestrum
