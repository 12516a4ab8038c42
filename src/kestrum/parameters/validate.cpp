// The range checks and their reason texts.
#include "kestrum/parameters/validate.h"

#include <fmt/format.h>

#include <cmath>

#include "kestrum/text.h"

namespace kestrum::validate {
namespace {

template <class T>
Status finite_value(std::string_view name, T value) {
  // std::isfinite refuses NaN and both infinities.
  if (std::isfinite(value)) return {};
  return fail(Error::invalid(name, fmt::format("must be a finite number, got {}", num(value))));
}

template <class T>
Status closed_range(std::string_view name, T value, T lo, T hi) {
  // Finiteness is tested first, so NaN gets the finite message rather than a range message.
  KESTRUM_TRY(finite_value(name, value));
  // Both bounds are inclusive: lo and hi themselves are accepted.
  if (lo <= value && value <= hi) return {};
  return fail(Error::invalid(
      name, fmt::format("must be in [{}, {}], got {}", num(lo), num(hi), num(value))));
}

template <class T>
Status ge_integer(std::string_view name, T value, T min) {
  // Integers have no non-finite values, so there is no finite test, and the numbers are printed
  // directly rather than through num.
  if (value >= min) return {};
  return fail(Error::invalid(name, fmt::format("must be >= {}, got {}", min, value)));
}

}  // namespace

Status finite(std::string_view name, float value) { return finite_value(name, value); }
Status finite(std::string_view name, double value) { return finite_value(name, value); }

// The minimum itself is accepted; for example, ge("lambda", 0, 0) succeeds, while -0.5 fails.
Status ge(std::string_view name, float value, float min) {
  KESTRUM_TRY(finite_value(name, value));
  if (value >= min) return {};
  return fail(Error::invalid(name, fmt::format("must be >= {}, got {}", num(min), num(value))));
}

Status ge(std::string_view name, uint32_t value, uint32_t min) {
  return ge_integer(name, value, min);
}

Status ge(std::string_view name, uint64_t value, uint64_t min) {
  return ge_integer(name, value, min);
}

// This is an inclusive upper bound with no finite test, as for the other integer checks.
Status le(std::string_view name, uint32_t value, uint32_t max) {
  if (value <= max) return {};
  return fail(Error::invalid(name, fmt::format("must be <= {}, got {}", max, value)));
}

Status closed(std::string_view name, float value, float lo, float hi) {
  return closed_range(name, value, lo, hi);
}

Status closed(std::string_view name, double value, double lo, double hi) {
  return closed_range(name, value, lo, hi);
}

// 0 is refused and 1 is accepted; for example, 0.5 passes, and 0 fails with the "(0, 1]" message.
Status ratio(std::string_view name, float value) {
  KESTRUM_TRY(finite_value(name, value));
  if (value > 0.0f && value <= 1.0f) return {};
  return fail(Error::invalid(name, fmt::format("must be in (0, 1], got {}", num(value))));
}

// A value equal to the bound is refused.
Status gt(std::string_view name, float value, float bound) {
  KESTRUM_TRY(finite_value(name, value));
  if (value > bound) return {};
  return fail(Error::invalid(name, fmt::format("must be > {}, got {}", num(bound), num(value))));
}

Status half_open(std::string_view name, float value, float lo, float hi) {
  KESTRUM_TRY(finite_value(name, value));
  // lo is accepted and hi is refused; for example, with [0, 1), 1 fails.
  if (lo <= value && value < hi) return {};
  return fail(Error::invalid(
      name, fmt::format("must be in [{}, {}), got {}", num(lo), num(hi), num(value))));
}

}  // namespace kestrum::validate
