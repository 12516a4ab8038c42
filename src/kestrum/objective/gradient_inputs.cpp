// Length checks shared by every gradient computation.
#include "kestrum/objective/gradient_inputs.h"

#include "kestrum/algorithm.h"
#include "kestrum/error.h"

namespace kestrum {
namespace {

void check_weights(const MetaInfo& info, size_t rows) {
  // Absent weights always pass.
  if (info.weights && info.weights->size() < rows) {
    fatal("objective: weight vector shorter than the row count");
  }
}

void check_margins(std::span<const float> margins, const MetaInfo& info, size_t outputs) {
  if (margins.size() < info.num_row * outputs) {
    fatal("objective: margin vector shorter than num_row × outputs");
  }
}

}  // namespace

void check_elementwise_inputs(std::span<const float> margins, const MetaInfo& info) {
  const size_t stride = label_stride(info);
  check_margins(margins, info, stride);
  if (info.labels.size() < margins.size()) fatal("objective: label vector shorter than margins");
  // for_each_elementwise reads weights[i / T] for every margin, which can reach past num_row rows:
  // 10 margins with T = 3 touch rows 0 to 3, so 4 weights are needed.
  check_weights(info, std::max<size_t>(info.num_row, ceil_div(margins.size(), stride)));
}

// outputs may differ from T: margins are measured with outputs, labels with T.
void check_rowwise_inputs(std::span<const float> margins, const MetaInfo& info, size_t outputs) {
  check_margins(margins, info, outputs);
  check_rowwise_labels(info);
}

void check_rowwise_labels(const MetaInfo& info) {
  // Unlike the elementwise check, labels are measured against num_row × T, not against the margin
  // count.
  if (info.labels.size() < info.num_row * label_stride(info)) {
    fatal("objective: label vector shorter than num_row × num_target");
  }
  check_weights(info, info.num_row);
}

}  // namespace kestrum
