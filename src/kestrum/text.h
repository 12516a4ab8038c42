// Text helpers shared by every message: the number rule (shortest round-trip decimal, never an
// exponent) and the quoting used by the structured debug form of errors.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>

namespace kestrum {

// A floating-point value formatted by the number rule: "0.3", "0.0000001", "-0", "NaN", "inf".
template <std::floating_point T>
struct Num {
  T value;
};

template <std::floating_point T>
Num<T> num(T value) {
  return Num<T>{value};
}

std::string format_number(float value);
std::string format_number(double value);

// `text` in double quotes with \" \\ \n \r \t \0 escaped and other non-printable characters as
// \u{hex}; invalid UTF-8 bytes print as \u{fffd}.
std::string debug_quoted(std::string_view text);

}  // namespace kestrum

template <std::floating_point T>
struct fmt::formatter<kestrum::Num<T>> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(kestrum::Num<T> n, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrum::format_number(n.value), ctx);
  }
};
