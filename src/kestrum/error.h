// The library's one error type and the result aliases built on it. Errors are values: the
// library never throws, and a broken internal invariant stops the process through `fatal`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "kestrum/fatal.h"

namespace kestrum {

// Who returns each alternative and for what. Those marked "never returned" only complete the
// type: nothing in the library constructs them.
namespace errors {
// Never returned.
struct MatrixShape {
  uint64_t expected;
  uint64_t got;
};
// Never returned.
struct InvalidCuts {
  uint64_t got;
};
// Never returned.
struct GpairCount {
  uint64_t expected;
  uint64_t got;
};
// Never returned.
struct HistogramLen {
  uint64_t parent;
  uint64_t built;
};
// Never returned.
struct HistogramBins {
  uint64_t expected;
  uint64_t got;
};
// The training calls (api) when they run out of memory, naming the step: "out of memory: ...".
struct Sync {
  std::string text;
};
// Parameter and data checks everywhere: records, matrix fields, labels, metrics, fit settings.
struct InvalidParameter {
  std::string_view name;  // a configuration key or matrix field: always a string literal
  std::string reason;
};
// `EvalMetric::from_str` (parameters/learning) for a metric name it cannot read.
struct ParseParameter {
  std::string_view name;  // a string literal
  std::string value;
  std::string reason;
};
// Matrix construction and side information of the wrong length (data/dmatrix, data/cuts).
struct DataShape {
  uint64_t expected;
  uint64_t got;
};
// Never returned.
struct FeatureIndex {
  uint64_t index;
  uint64_t num_col;
};
// Never returned: the library reads no files.
struct LibsvmParse {
  uint64_t line;
  std::string token;
};
// Never returned: the library reads and writes no files.
struct Io {
  std::string path;
  std::error_code source;
};
// Never returned: no model is saved or loaded.
struct ModelFormat {
  std::string text;
};
}  // namespace errors

class Error {
 public:
  // Alternatives in declaration order: the index is the error's code.
  using Variant =
      std::variant<errors::MatrixShape, errors::InvalidCuts, errors::GpairCount,
                   errors::HistogramLen, errors::HistogramBins, errors::Sync,
                   errors::InvalidParameter, errors::ParseParameter, errors::DataShape,
                   errors::FeatureIndex, errors::LibsvmParse, errors::Io, errors::ModelFormat>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> Error(T&& alternative)
      : value_(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  static Error invalid(std::string_view name, std::string reason);
  static Error parse(std::string_view name, std::string value, std::string reason);
  static Error data_shape(uint64_t expected, uint64_t got);

  const Variant& value() const { return value_; }
  // The alternative T, or null when the error holds another one.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The single-line structured form, e.g. `InvalidParameter { name: "eta", reason: "..." }`.
  std::string debug() const;

 private:
  Variant value_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

std::unexpected<Error> fail(Error error);

}  // namespace kestrum

// Returns the error of a `Status`/`Result` expression from the enclosing function.
#define KESTRUM_TRY(expr)                                             \
  do {                                                                \
    auto&& kestrum_try_result_ = (expr);                              \
    if (!kestrum_try_result_) {                                       \
      return ::kestrum::fail(std::move(kestrum_try_result_).error()); \
    }                                                                 \
  } while (false)
