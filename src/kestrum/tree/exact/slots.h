// Each row's slot among the expanding nodes of a depth, as the exact grower's single-direction
// scans read it: at random, once per column entry, so it is kept as narrow as the depth's count
// of slots allows and the whole array stays in a core's own cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>
#include <vector>

namespace kestrum {

class RowSlots {
 public:
  // Makes room for `rows` slots, each -1 (no expanding node) or below `count`; their values are
  // left for the caller to write.
  void prepare(size_t rows, size_t count) {
    if (count <= limit<int8_t>()) {
      prepare_as<int8_t>(rows);
    } else if (count <= limit<int16_t>()) {
      prepare_as<int16_t>(rows);
    } else {
      prepare_as<int32_t>(rows);
    }
  }

  // Calls f with the slots as a span of their current width.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& v) { return f(std::span(v)); }, slots_);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& v) { return f(std::span(v)); }, slots_);
  }

 private:
  template <class T>
  static constexpr size_t limit() {
    return static_cast<size_t>(std::numeric_limits<T>::max()) + 1;
  }

  template <class T>
  void prepare_as(size_t rows) {
    if (!std::holds_alternative<std::vector<T>>(slots_)) slots_.template emplace<std::vector<T>>();
    std::get<std::vector<T>>(slots_).resize(rows);
  }

  std::variant<std::vector<int8_t>, std::vector<int16_t>, std::vector<int32_t>> slots_;
};

}  // namespace kestrum
