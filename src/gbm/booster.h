// The learner's booster: the tree booster, held directly, or the linear booster, held by an
// owning pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "data/dmatrix.h"
#include "gbm/gbtree.h"

namespace kestrum {

class Booster {
 public:
  explicit Booster(GBTree tree) : value_(std::move(tree)) {}

  // Null when the booster is of the other kind.
  GBTree* tree() { return std::get_if<GBTree>(&value_); }
  const GBTree* tree() const { return std::get_if<GBTree>(&value_); }

  // "gbtree", "dart" (a tree booster with dropout) or "gblinear".
  std::string_view kind_text() const;
  // Iterations the model holds, counting those of a model taken over.
  uint64_t iterations() const;
  // Margins of `matrix` from `base_margin` and, for trees, trees [first, end).
  std::vector<float> predict_margin(const DMatrix& matrix, std::span<const float> base_margin,
                                    size_t first, size_t end) const;
  // The number of trees a tree booster holds; 0 for the linear booster.
  size_t num_trees() const;

 private:
  std::variant<GBTree> value_;
};

}  // namespace kestrum
