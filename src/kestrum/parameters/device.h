// The device a configuration names. Only the CPU trains; the accelerator values exist so that
// configurations naming them are recognised and refused with the device printed in the message.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kestrum {

class Device {
 public:
  struct Cpu {};
  struct Cuda {
    std::optional<uint16_t> ordinal;
  };
  struct Sycl {
    enum class Kind : uint8_t { Cpu, Gpu };
    std::optional<Kind> kind;
    std::optional<int32_t> ordinal;
  };

  // Alternatives in declaration order: `value.index()` is the device's code.
  using Variant = std::variant<Cpu, Cuda, Sycl>;

  Device() = default;  // the CPU
  template <class T>
  requires std::is_constructible_v<Variant, T&&> Device(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit

  bool is_cpu() const { return std::holds_alternative<Cpu>(value); }
  // "cpu", "cuda", "cuda:1", "sycl", "sycl:gpu", "sycl:gpu:0".
  std::string to_string() const;

  Variant value;
};

}  // namespace kestrum

template <>
struct fmt::formatter<kestrum::Device> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const kestrum::Device& device, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(device.to_string(), ctx);
  }
};
