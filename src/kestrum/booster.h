// The learner's booster: the tree booster, held directly, or the linear booster, held by an
// owning pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum/context.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"
#include "kestrum/gbm/gbtree.h"
#include "kestrum/linear/gblinear.h"
#include "kestrum/stats/gradient_pair.h"

namespace kestrum {

class Booster {
 public:
  explicit Booster(GBTree tree) : value_(std::move(tree)) {}
  explicit Booster(std::unique_ptr<GBLinear> linear) : value_(std::move(linear)) {}

  // Null when the booster is of the other kind.
  GBTree* tree() { return std::get_if<GBTree>(&value_); }
  const GBTree* tree() const { return std::get_if<GBTree>(&value_); }
  GBLinear* linear();
  const GBLinear* linear() const;

  // "gbtree", "dart" (a tree booster with dropout) or "gblinear".
  std::string_view kind_text() const;
  // Iterations the model holds, counting those of a model taken over.
  uint64_t iterations() const;
  // Trees a tree booster holds; 0 for the linear booster.
  size_t num_trees() const;

  void set_num_output_group(uint64_t groups);
  // Prepares the booster's data on the first iteration; the tree booster also learns whether the
  // objective's hessian is constant.
  Status configure(const DMatrix& train, bool constant_hessian);
  // Dropout before the gradients (tree booster only), then one boosting iteration.
  void pre_boost(Context& ctx, const DMatrix& train, std::span<float> cache);
  Status do_boost(Context& ctx, const DMatrix& train, std::span<const GradientPair> gpair,
                  std::span<float> cache);
  // Margins of `matrix` from `base_margin` plus every tree or the linear model.
  std::vector<float> predict_margin(const DMatrix& matrix,
                                    std::span<const float> base_margin) const;

 private:
  std::variant<GBTree, std::unique_ptr<GBLinear>> value_;
};

}  // namespace kestrum
