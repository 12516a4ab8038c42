// The common form of the objectives' label checks: InvalidParameter "objective" with reason
// "`{objective}`: {message}, got label {label}". A NaN label fails every check.
#pragma once

#include <cmath>
#include <span>
#include <string_view>

#include "kestrum/error.h"

namespace kestrum {

Error label_error(std::string_view objective, std::string_view message, float label);

// The first label in storage order that is NaN or for which `valid` is false.
template <class Valid>
Status check_labels(std::string_view objective, std::span<const float> labels,
                    std::string_view message, Valid valid) {
  for (const float label : labels) {
    if (std::isnan(label) || !valid(label)) return fail(label_error(objective, message, label));
  }
  return {};
}

}  // namespace kestrum
