// The learner's booster: the tree booster or the linear booster, each held by an owning pointer
// so that the callers of the learner need not see either booster's definition.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"

namespace kestrum {

struct Context;
struct GradientPair;
class GBTree;
class GBLinear;

class Booster {
 public:
  explicit Booster(GBTree tree);
  explicit Booster(std::unique_ptr<GBLinear> linear);
  Booster(Booster&&) noexcept;
  Booster& operator=(Booster&&) noexcept;
  ~Booster();

  // Null when the booster is of the other kind.
  GBTree* tree() { return tree_.get(); }
  const GBTree* tree() const { return tree_.get(); }
  GBLinear* linear() { return linear_.get(); }
  const GBLinear* linear() const { return linear_.get(); }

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
  // Exactly one is set.
  std::unique_ptr<GBTree> tree_;
  std::unique_ptr<GBLinear> linear_;
};

}  // namespace kestrum
