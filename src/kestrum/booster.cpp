// Dispatch of the learner's booster-independent steps to the booster it holds.
#include "kestrum/booster.h"

#include "kestrum/context.h"
#include "kestrum/gbm/gbtree.h"
#include "kestrum/linear/gblinear.h"
#include "kestrum/predictor/predictor.h"
#include "kestrum/stats/gradient_pair.h"

namespace kestrum {

// The tree booster is taken by value and moved into an owning pointer, while the linear one
// arrives already owned. Only one pointer is ever set, so every method below tests tree() and
// otherwise dereferences linear().
Booster::Booster(GBTree tree) : tree_(std::make_unique<GBTree>(std::move(tree))) {}
Booster::Booster(std::unique_ptr<GBLinear> linear) : linear_(std::move(linear)) {}
Booster::Booster(Booster&&) noexcept = default;
Booster& Booster::operator=(Booster&&) noexcept = default;
Booster::~Booster() = default;

std::string_view Booster::kind_text() const {
  // A dropout booster is a tree booster whose dart() flag is set, so it is told apart only inside
  // the tree branch.
  if (const GBTree* t = tree()) return t->dart() ? "dart" : "gbtree";
  return "gblinear";
}

uint64_t Booster::iterations() const {
  if (const GBTree* t = tree()) return t->model().iterations();
  return linear()->rounds();
}

size_t Booster::num_trees() const {
  const GBTree* t = tree();
  return t != nullptr ? t->model().trees.size() : 0;
}

void Booster::set_num_output_group(uint64_t groups) {
  if (GBTree* t = tree()) {
    t->set_num_output_group(groups);
  } else {
    linear()->set_num_output_group(groups);
  }
}

Status Booster::configure(const DMatrix& train, bool constant_hessian) {
  if (GBTree* t = tree()) {
    // The hessian flag is stored before configure runs; the linear booster never receives
    // constant_hessian.
    t->set_constant_hessian(constant_hessian);
    return t->configure(train);
  }
  return linear()->configure(train);
}

void Booster::pre_boost(Context& ctx, const DMatrix& train, std::span<float> cache) {
  // The linear booster has no step before the gradients, so this call does nothing for it.
  if (GBTree* t = tree()) t->pre_boost(ctx, train, cache);
}

Status Booster::do_boost(Context& ctx, const DMatrix& train, std::span<const GradientPair> gpair,
                         std::span<float> cache) {
  if (GBTree* t = tree()) return t->do_boost(ctx, train, gpair, cache);
  // The linear booster receives only the context's generator, not the thread count or the seed.
  return linear()->do_boost(ctx.rng, train, gpair, cache);
}

std::vector<float> Booster::predict_margin(const DMatrix& matrix,
                                           std::span<const float> base_margin) const {
  if (const GBTree* t = tree()) {
    // The tree range [0, trees.size()) means every tree held, including those of a model taken
    // over.
    return predictor::predict_margin(t->model(), matrix, base_margin, 0, t->model().trees.size());
  }
  return linear()->predict_margin(matrix, base_margin);
}

}  // namespace kestrum
