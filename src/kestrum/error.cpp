// The structured debug form of `Error`; field order and escapes are part of the output format.
#include "kestrum/error.h"

#include <fmt/format.h>

#include "kestrum/text.h"

namespace kestrum {
namespace {

// Appends `Name { a: x, b: y }` to `out`. The first field is preceded by a space and later ones by
// ", ". `finish` must be called last to close the brace; with no fields it gives `Name { }`.
class FieldWriter {
 public:
  FieldWriter(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " {";
  }
  FieldWriter& count(std::string_view field, uint64_t value) {
    begin(field);
    // Plain decimal, unquoted.
    fmt::format_to(std::back_inserter(out_), "{}", value);
    return *this;
  }
  FieldWriter& text(std::string_view field, std::string_view value) {
    begin(field);
    // Quoted with escapes, so a value holding ", " or "}" cannot be mistaken for the field
    // structure.
    out_ += debug_quoted(value);
    return *this;
  }
  FieldWriter& raw(std::string_view field, std::string_view value) {
    begin(field);
    // Appended unchanged, for a value that is already a complete debug form.
    out_ += value;
    return *this;
  }
  void finish() { out_ += " }"; }

 private:
  void begin(std::string_view field) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += field;
    out_ += ": ";
  }
  std::string& out_;
  bool first_ = true;
};

std::string tuple_form(std::string_view name, std::string_view text) {
  // For the alternatives holding one string, e.g. `Sync("out of memory: ...")`.
  return fmt::format("{}({})", name, debug_quoted(text));
}

std::string io_source_debug(const std::error_code& code) {
  // The doubled braces are literal braces in fmt. The category name and message are quoted, and
  // the value is a plain number.
  return fmt::format("ErrorCode {{ category: {}, value: {}, message: {} }}",
                     debug_quoted(code.category().name()), code.value(),
                     debug_quoted(code.message()));
}

// One overload per variant alternative. `std::visit` calls the one matching the held alternative,
// so a new alternative without an overload here fails to compile.
struct DebugVisitor {
  std::string operator()(const errors::MatrixShape& e) const {
    return two_counts("MatrixShape", "expected", e.expected, "got", e.got);
  }
  std::string operator()(const errors::InvalidCuts& e) const {
    std::string out;
    FieldWriter(out, "InvalidCuts").count("got", e.got).finish();
    return out;
  }
  std::string operator()(const errors::GpairCount& e) const {
    return two_counts("GpairCount", "expected", e.expected, "got", e.got);
  }
  std::string operator()(const errors::HistogramLen& e) const {
    return two_counts("HistogramLen", "parent", e.parent, "built", e.built);
  }
  std::string operator()(const errors::HistogramBins& e) const {
    return two_counts("HistogramBins", "expected", e.expected, "got", e.got);
  }
  std::string operator()(const errors::Sync& e) const { return tuple_form("Sync", e.text); }
  std::string operator()(const errors::InvalidParameter& e) const {
    std::string out;
    FieldWriter(out, "InvalidParameter").text("name", e.name).text("reason", e.reason).finish();
    return out;
  }
  std::string operator()(const errors::ParseParameter& e) const {
    std::string out;
    FieldWriter(out, "ParseParameter")
        .text("name", e.name)
        .text("value", e.value)
        .text("reason", e.reason)
        .finish();
    return out;
  }
  std::string operator()(const errors::DataShape& e) const {
    return two_counts("DataShape", "expected", e.expected, "got", e.got);
  }
  std::string operator()(const errors::FeatureIndex& e) const {
    return two_counts("FeatureIndex", "index", e.index, "num_col", e.num_col);
  }
  std::string operator()(const errors::LibsvmParse& e) const {
    std::string out;
    FieldWriter(out, "LibsvmParse").count("line", e.line).text("token", e.token).finish();
    return out;
  }
  std::string operator()(const errors::Io& e) const {
    std::string out;
    // `source` goes in raw because `io_source_debug` already quotes its own parts; passing it
    // through `text` would quote the whole nested form as one string.
    FieldWriter(out, "Io").text("path", e.path).raw("source", io_source_debug(e.source)).finish();
    return out;
  }
  std::string operator()(const errors::ModelFormat& e) const {
    return tuple_form("ModelFormat", e.text);
  }

  // Shared by the alternatives with two counts: `DataShape{3, 5}` gives `DataShape { expected: 3,
  // got: 5 }`.
  static std::string two_counts(std::string_view name, std::string_view first, uint64_t a,
                                std::string_view second, uint64_t b) {
    std::string out;
    FieldWriter(out, name).count(first, a).count(second, b).finish();
    return out;
  }
};

}  // namespace

// The factories and `fail` are out of line: each instantiates the variant's conversion or move,
// which every includer of the public header would otherwise compile.
Error Error::invalid(std::string_view name, std::string reason) {
  // Only the view of `name` is stored, so it must outlive the error; callers pass string literals.
  return errors::InvalidParameter{name, std::move(reason)};
}

Error Error::parse(std::string_view name, std::string value, std::string reason) {
  return errors::ParseParameter{name, std::move(value), std::move(reason)};
}

Error Error::data_shape(uint64_t expected, uint64_t got) {
  return errors::DataShape{expected, got};
}

std::string Error::debug() const { return std::visit(DebugVisitor{}, value_); }

// The `std::unexpected` converts to any `Result<T>` or to `Status`, so one call serves every
// return type.
std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace kestrum
