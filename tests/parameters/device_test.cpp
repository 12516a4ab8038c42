// Printed forms of the devices, as they appear inside messages.
#include "kestrum/parameters/device.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Device, Prints) {
  using Kind = Device::Sycl::Kind;
  // The default Device is the CPU. A missing index or kind is left out of the text, and a negative
  // SYCL index is printed as given.
  const std::pair<Device, const char*> cases[] = {
      {Device{}, "cpu"},
      {Device::Cuda{}, "cuda"},
      {Device::Cuda{0}, "cuda:0"},
      {Device::Cuda{1}, "cuda:1"},
      {Device::Sycl{}, "sycl"},
      {Device::Sycl{Kind::Cpu, std::nullopt}, "sycl:cpu"},
      {Device::Sycl{Kind::Gpu, 0}, "sycl:gpu:0"},
      {Device::Sycl{std::nullopt, -1}, "sycl:-1"},
  };
  for (const auto& [device, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(device.to_string(), text);
    // The backticks show that the fmt formatter writes exactly the to_string text, with no padding
    // or quoting.
    EXPECT_EQ(fmt::format("`{}`", device), fmt::format("`{}`", text));
  }
}

}  // namespace
}  // namespace kestrum
