// Printing of devices, as used inside messages that refuse them.
#include "kestrum/parameters/device.h"

namespace kestrum {
namespace {

// Each alternative has its own overload, so std::visit needs a text for every device; optional
// parts are appended only when set, e.g. Sycl with no kind and ordinal 2 prints "sycl:2".
struct Printer {
  std::string operator()(const Device::Cpu&) const { return "cpu"; }
  std::string operator()(const Device::Cuda& cuda) const {
    return cuda.ordinal ? fmt::format("cuda:{}", *cuda.ordinal) : "cuda";
  }
  std::string operator()(const Device::Sycl& sycl) const {
    std::string out = "sycl";
    if (sycl.kind) out += *sycl.kind == Device::Sycl::Kind::Gpu ? ":gpu" : ":cpu";
    if (sycl.ordinal) out += fmt::format(":{}", *sycl.ordinal);
    return out;
  }
};

}  // namespace

std::string Device::to_string() const { return std::visit(Printer{}, value); }

}  // namespace kestrum
