// Assertions on the errors of Status/Result values, printing the debug form when they fail.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "error.h"

namespace kestrum::testing {

// Succeeds when `result` holds a value.
template <class R>
::testing::AssertionResult Succeeds(const R& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().debug();
}

// Succeeds when `result` failed with InvalidParameter { name, reason }.
template <class R>
::testing::AssertionResult FailsWith(const R& result, std::string_view name,
                                     std::string_view reason) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  const auto* invalid = result.error().template get_if<errors::InvalidParameter>();
  if (invalid && invalid->name == name && invalid->reason == reason) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << result.error().debug();
}

// Succeeds when `result` failed with ParseParameter { name, value, reason }.
template <class R>
::testing::AssertionResult FailsToParse(const R& result, std::string_view name,
                                        std::string_view value, std::string_view reason) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  const auto* parse = result.error().template get_if<errors::ParseParameter>();
  if (parse && parse->name == name && parse->value == value && parse->reason == reason) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << result.error().debug();
}

// A case's expectation: success when `reason` is null, else InvalidParameter { name, reason }.
template <class R>
::testing::AssertionResult Matches(const R& result, std::string_view name, const char* reason) {
  return reason == nullptr ? Succeeds(result) : FailsWith(result, name, reason);
}

}  // namespace kestrum::testing
