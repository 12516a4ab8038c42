// The plain split gain of the exact scan. The scan tests each side's hessian sum against
// min_child_weight itself before asking for a gain; under a number that test is implied by the
// gain's own, but a NaN limit fails it for every side.
#pragma once

#include <cmath>
#include <limits>

#include "kestrum/tree/param.h"
#include "kestrum/tree/split_rules.h"

namespace kestrum {

// PlainGain::of(p), admitting nothing under a NaN min_child_weight. Its admits() is the scan's
// side test for any gain, weighted or not.
inline PlainGain scan_plain_gain(const TrainParam& p) {
  PlainGain gain = PlainGain::of(p);
  if (std::isnan(p.min_child_weight)) gain.min_hessian = std::numeric_limits<double>::quiet_NaN();
  return gain;
}

}  // namespace kestrum
