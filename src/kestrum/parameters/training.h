// The records a training call takes: the booster choice with its own record, the process-level
// switches, and the boosting-loop settings, each validating itself in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "kestrum/error.h"
#include "kestrum/parameters/device.h"
#include "kestrum/parameters/learning_task.h"
#include "kestrum/parameters/linear.h"
#include "kestrum/parameters/tree.h"

namespace kestrum {

// How often the evaluation report prints: never, or every `period` iterations.
class VerboseEval {
 public:
  struct Silent {};
  struct Every {
    uint32_t period{};
  };
  using Variant = std::variant<Silent, Every>;

  VerboseEval() : value(Every{1}) {}
  template <class T>
  requires std::is_constructible_v<Variant, T&&> VerboseEval(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit

  Variant value;
};

enum class DropSampling : uint8_t { Uniform, Weighted };  // Weighted: by tree weight
enum class DropNormalization : uint8_t { Tree, Forest };

// Dropout of the `dart` booster.
struct DartParameters {
  float rate_drop = 0.0f;
  float skip_drop = 0.0f;
  DropSampling drop_sampling = DropSampling::Uniform;
  DropNormalization drop_normalization = DropNormalization::Tree;
  bool force_one_drop = false;

  // `rate_drop`, then `skip_drop`: finite and in [0, 1]. The tree record of a `dart` booster is
  // checked before this, by BoosterKind::validate.
  Status validate() const;
};

class BoosterKind {
 public:
  struct GbTree {
    TreeBoosterParameters tree;
  };
  struct Dart {
    TreeBoosterParameters tree;
    DartParameters dart;
  };
  struct GbLinear {
    LinearBoosterParameters linear;
  };
  // Alternatives in declaration order: `value.index()` is the booster's code.
  using Variant = std::variant<GbTree, Dart, GbLinear>;

  BoosterKind() = default;  // gbtree with the default tree record
  template <class T>
  requires std::is_constructible_v<Variant, T&&> BoosterKind(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit

  // "gbtree", "dart" or "gblinear".
  std::string_view text() const;
  // The tree record of `gbtree` and `dart`; null for `gblinear`.
  const TreeBoosterParameters* tree_parameters() const;
  // The booster's own record; for `dart` the tree record first, then the dropout record.
  Status validate() const;

  Variant value;
};

struct BoosterParameters {
  BoosterKind booster;
  LearningTaskParameters learning;
  uint64_t seed = 0;  // its low 32 bits seed the fit's generator
  bool reseed_each_iteration = false;
  bool estimate_base_score = true;
  Device device;
  uint32_t nthread = 0;  // 0: the process-wide thread count
  bool report_unused_parameters = false;
  bool no_default_metric = false;
  bool fail_on_invalid_gpu_id = false;  // read by no computation
  bool use_rmm = false;                 // read by no computation
  bool print_warnings = true;

  // The booster's record, the learning task, then whether the booster can run on `device`.
  Status validate() const;
};

struct TrainingParameters {
  BoosterParameters booster_parameters;
  uint32_t num_boost_round = 10;
  std::optional<uint32_t> early_stopping_rounds;  // absent: no early stopping
  VerboseEval verbose_eval;                       // every iteration
  std::optional<bool> early_stopping_maximize;    // absent: chosen from the watched metric

  // The booster parameters first, then the loop settings.
  Status validate() const;
};

}  // namespace kestrum
