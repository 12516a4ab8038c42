// Advisory lists about a valid parameter set: settings another setting overrides or that are
// outdated, and parameters moved off their defaults that nothing in the fit reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrum/parameters/training.h"

namespace kestrum {

// Texts of the general warnings, in check order.
std::vector<std::string> warnings(const BoosterParameters& params);

// Configuration keys set away from their defaults that this fit never reads, in check order.
// `tree` is the tree record of a tree booster, null for the linear booster.
std::vector<std::string_view> unused_parameters(const BoosterParameters& params,
                                                const TreeBoosterParameters* tree,
                                                bool has_categorical);

}  // namespace kestrum
