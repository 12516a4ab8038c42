// Range checks shared by every parameter record. Each returns success or an InvalidParameter
// named by the configuration key, with the standard reason texts; the finite test comes first.
#pragma once

#include <cstdint>
#include <string_view>

#include "kestrum/error.h"

namespace kestrum::validate {

Status ge(std::string_view name, float value, float min);
Status ge(std::string_view name, uint32_t value, uint32_t min);
Status ge(std::string_view name, uint64_t value, uint64_t min);
Status le(std::string_view name, uint32_t value, uint32_t max);
Status closed(std::string_view name, float value, float lo, float hi);
Status closed(std::string_view name, double value, double lo, double hi);
Status ratio(std::string_view name, float value);

// "must be a finite number, got {}" unless `value` is finite.
Status finite(std::string_view name, float value);
Status finite(std::string_view name, double value);
// Finite, then strictly above `bound`: "must be > {}, got {}".
Status gt(std::string_view name, float value, float bound);
// Finite, then in [lo, hi): "must be in [{}, {}), got {}".
Status half_open(std::string_view name, float value, float lo, float hi);

}  // namespace kestrum::validate
