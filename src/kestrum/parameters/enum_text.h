// Texts of the value enumerations: one table per enumeration maps code, enumerator and text, and
// every enumeration with a `to_string` prints through {fmt} as that text.
#pragma once

#include <fmt/core.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "kestrum/error.h"

namespace kestrum {

template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

// True when entry i holds the enumerator of code i, which lets `text_of` index by code.
template <class E, size_t N>
constexpr bool in_code_order(const std::array<EnumText<E>, N>& table) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(table[i].value) != i) return false;
  }
  return true;
}

template <class E, size_t N>
constexpr std::string_view text_of(const std::array<EnumText<E>, N>& table, E value) {
  const auto code = static_cast<size_t>(value);
  if (code >= N) fatal("an enumeration value outside its table");
  return table[code].text;
}

template <class E>
concept PrintedEnum = std::is_enum_v<E> && requires(E value) {
  { to_string(value) } -> std::same_as<std::string_view>;
};

}  // namespace kestrum

template <kestrum::PrintedEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(E value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(to_string(value), ctx);
  }
};
