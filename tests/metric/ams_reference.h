// The approximate median significance written out from its definition, for the metric tests to
// compare the metric's scan with.
#pragma once

#include <cmath>

namespace kestrum::metric_fixture {

// AMS of signal weight s and background weight b, with the regularising background of 10.
inline double ams(double s, double b) {
  return std::sqrt(2.0 * ((s + b + 10.0) * std::log(1.0 + s / (b + 10.0)) - s));
}

}  // namespace kestrum::metric_fixture
