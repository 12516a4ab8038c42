// The fitted model and the state one fit keeps between iterations: booster, objective, metrics,
// base score and margins, the training prediction cache and the fit's context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/booster.h"
#include "kestrum/context.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"
#include "kestrum/stats/gradient_pair.h"

namespace kestrum {

class Metric;
class Objective;
struct TrainParam;

// (metric display name, value) per metric, in metric order.
using EvalRow = std::vector<std::pair<std::string, double>>;

class Learner {
 public:
  // A learner over a fresh tree booster for `num_feature` columns.
  static Learner create(Context ctx, std::unique_ptr<Objective> objective,
                        std::vector<std::unique_ptr<Metric>> metrics, uint64_t num_feature,
                        TrainParam param, std::optional<float> base_score);
  // A learner over a booster the caller built.
  static Learner with_booster(Context ctx, std::unique_ptr<Objective> objective,
                              std::vector<std::unique_ptr<Metric>> metrics, Booster booster,
                              std::optional<float> base_score);
  Learner(Learner&&) noexcept;
  Learner& operator=(Learner&&) noexcept;
  ~Learner();

  // One boosting iteration on the training matrix; the first call also checks the side
  // information (`MetaInfo::check`), sets the base score and prepares the booster. The check's,
  // the objective's and the booster's errors unchanged.
  Status update_one_iter(uint32_t iteration, const DMatrix& train);
  // Every metric on margins predicted for `matrix`.
  EvalRow eval(const DMatrix& matrix) const;
  // Every metric on `margins` of a matrix with side information `info`.
  EvalRow eval_preds(std::vector<float> margins, const MetaInfo& info) const;
  // Every metric on the cached training margins.
  EvalRow eval_train(const DMatrix& train) const;
  // Takes over the model of an earlier fit; InvalidParameter "booster" when the kinds differ or
  // the earlier model used dropout.
  Status continue_from(const Learner& earlier);

  Booster booster;
  std::vector<std::unique_ptr<Metric>> metrics;
  std::vector<float> base_score{0.5f};
  std::vector<float> base_margins{0.5f};
  std::vector<float> train_predictions;
  std::optional<std::vector<float>> given_base_score;
  Context ctx;
  std::unique_ptr<Objective> objective;
  bool estimate_base_score = true;
  bool configured = false;

  // Checks `train` and sets up the booster for it, the base score and the cached predictions;
  // the first update_one_iter does it when nobody has.
  Status configure(const DMatrix& train);

 private:
  Learner(Context ctx, std::unique_ptr<Objective> objective,
          std::vector<std::unique_ptr<Metric>> metrics, Booster booster,
          std::optional<float> base_score);
  std::vector<float> initial_base_score(const MetaInfo& info, size_t groups) const;

  // Kept between iterations so its pages are not faulted in again every round.
  std::vector<GradientPair> gpair_;
};

}  // namespace kestrum
