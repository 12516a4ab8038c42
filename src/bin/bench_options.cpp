// Option names are matched byte for byte and numbers accept only an optional "+" and ASCII
// digits, so that a typo stops the run instead of silently benchmarking something else.
#include "bin/bench_options.h"

#include <fmt/format.h>

#include <concepts>
#include <limits>

#include "bin/stop.h"

namespace kestrum::bench {
namespace {

// The three ways a numeric option value is refused; describe turns each into the tail of the error
// message.
enum class NumberFailure { Empty, InvalidDigit, TooLarge };

std::string_view describe(NumberFailure failure) {
  switch (failure) {
    case NumberFailure::Empty:
      return "the value is empty";
    case NumberFailure::InvalidDigit:
      return "invalid digit; expected an unsigned decimal number";
    case NumberFailure::TooLarge:
      return "number too large for the option";
  }
  // Reached only by a value outside the three enumerators, which the switch does not cover.
  return "";
}

// Accepts one optional leading "+" followed by ASCII digits only, so "+42" gives 42, "" gives
// Empty, a bare "+" gives InvalidDigit, and "-1", " 1" or "0x1" give InvalidDigit.
template <std::unsigned_integral T>
std::expected<T, NumberFailure> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected(NumberFailure::Empty);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(NumberFailure::InvalidDigit);
  T value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(NumberFailure::InvalidDigit);
    const T digit = static_cast<T>(c - '0');
    // Keep scanning after an overflow: a later bad character is reported as such.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) overflow = true;
    // After an overflow this product may wrap, but the wrapped value is never returned. For
    // uint32_t the limit for value is (4294967295 - digit) / 10: 429496729 followed by 5 is
    // accepted as 4294967295, while followed by 6 it trips the check because 429496729 >
    // 429496728.
    value = static_cast<T>(value * 10 + digit);
  }
  if (overflow) return std::unexpected(NumberFailure::TooLarge);
  return value;
}

// The field is written only when the value parses, so a refused value leaves it unchanged; the
// message names the option and quotes the text as given.
template <std::unsigned_integral T>
std::expected<void, std::string> store_number(std::string_view name, std::string_view text,
                                              T& field) {
  const auto parsed = parse_unsigned<T>(text);
  if (!parsed) {
    return std::unexpected(
        fmt::format("invalid value `{}` for {}: {}", text, name, describe(parsed.error())));
  }
  field = *parsed;
  return {};
}

// The caller has already checked the name with is_option_name, so any name that is not one of the
// five numeric options is --filter. Its value is stored as is, even when empty.
std::expected<void, std::string> store(BenchOptions& options, std::string_view name,
                                       std::string_view value) {
  if (name == "--rows") return store_number(name, value, options.rows);
  if (name == "--features") return store_number(name, value, options.features);
  if (name == "--repeats") return store_number(name, value, options.repeats);
  if (name == "--rounds") return store_number(name, value, options.rounds);
  if (name == "--threads") return store_number(name, value, options.threads);
  options.filter = std::string(value);
  return {};
}

// Names must match exactly: "--rows=5", "-rows" or "--Rows" are reported as unknown arguments.
bool is_option_name(std::string_view arg) {
  for (const std::string_view name :
       {"--rows", "--features", "--repeats", "--rounds", "--threads", "--filter"}) {
    if (arg == name) return true;
  }
  return false;
}

}  // namespace

std::expected<BenchOptions, std::string> parse_options(std::span<const std::string_view> args) {
  BenchOptions options;
  // Arguments are read in pairs: even indexes are names and the following index is the value. A
  // repeated name overwrites the earlier value.
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string_view name = args[i];
    if (!is_option_name(name)) return std::unexpected(fmt::format("unknown argument `{}`", name));
    // An odd count leaves the last name without a value.
    if (i + 1 == args.size()) return std::unexpected(fmt::format("{} needs a value", name));
    if (auto stored = store(options, name, args[i + 1]); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  // The zero checks run after every pair is stored, so "--rows 0 --rows 5" is accepted, because
  // only the final value is checked.
  if (options.rows == 0) return std::unexpected(std::string("--rows must be at least 1, got 0"));
  if (options.features == 0) {
    return std::unexpected(std::string("--features must be at least 1, got 0"));
  }
  return options;
}

// On failure stop prints the message, and the return is reached only with parsed options.
BenchOptions parse_args(std::span<const std::string_view> args) {
  auto options = parse_options(args);
  if (!options) stop(options.error());
  return std::move(*options);
}

}  // namespace kestrum::bench
