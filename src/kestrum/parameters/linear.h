// The record of the linear booster (`gblinear`): its regularisation, convergence and the choice
// of coordinate updater and feature selector.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/error.h"
#include "kestrum/parameters/enum_text.h"

namespace kestrum {

enum class LinearUpdater : uint8_t { Shotgun, CoordDescent };
inline constexpr std::array<EnumText<LinearUpdater>, 2> kLinearUpdaterTexts{{
    {LinearUpdater::Shotgun, "shotgun"},
    {LinearUpdater::CoordDescent, "coord_descent"},
}};

enum class FeatureSelector : uint8_t { Cyclic, Shuffle, Random, Greedy, Thrifty };
inline constexpr std::array<EnumText<FeatureSelector>, 5> kFeatureSelectorTexts{{
    {FeatureSelector::Cyclic, "cyclic"},
    {FeatureSelector::Shuffle, "shuffle"},
    {FeatureSelector::Random, "random"},
    {FeatureSelector::Greedy, "greedy"},
    {FeatureSelector::Thrifty, "thrifty"},
}};

static_assert(in_code_order(kLinearUpdaterTexts) && in_code_order(kFeatureSelectorTexts));

constexpr std::string_view to_string(LinearUpdater v) { return text_of(kLinearUpdaterTexts, v); }
constexpr std::string_view to_string(FeatureSelector v) {
  return text_of(kFeatureSelectorTexts, v);
}

struct LinearBoosterParameters {
  std::optional<uint64_t> max_row_perbatch;  // rows per column page; absent: one page
  float eta = 0.5f;
  float lambda = 0.0f;
  float alpha = 0.0f;
  uint32_t feature_limit = 0;  // features the greedy and thrifty selectors pick; 0: no limit
  float tolerance = 0.0f;      // 0 switches the convergence test off
  LinearUpdater updater = LinearUpdater::Shotgun;
  FeatureSelector feature_selector = FeatureSelector::Cyclic;

  // Success or the first failing check: the four rates, the page size, then updater/selector.
  Status validate() const;
};

}  // namespace kestrum
