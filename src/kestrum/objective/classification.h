// The classification objectives: raw-margin logistic loss, hinge loss with 0/1 predictions, and
// the multinomial softmax over `num_class` margins per row.
#pragma once

#include <cstdint>
#include <memory>

#include "kestrum/objective/objective.h"

namespace kestrum {

// binary:logitraw; rows labelled exactly 1 weigh `scale_pos_weight` times their row weight.
std::unique_ptr<Objective> make_logit_raw(float scale_pos_weight);
// binary:hinge.
std::unique_ptr<Objective> make_binary_hinge();
// multi:softprob when `output_prob`, else multi:softmax (predictions are class indices).
// Requires num_class >= 1.
std::unique_ptr<Objective> make_softmax_multiclass(uint32_t num_class, bool output_prob);

}  // namespace kestrum
