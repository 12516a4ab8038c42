// The benchmark driver's command line: the parsed options and the parser, which reports every
// refusal as a message so that the caller decides how to stop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum::bench {

struct BenchOptions {
  std::optional<std::string> filter;
  uint64_t rows = 200000;
  uint64_t features = 40;
  uint64_t repeats = 3;
  uint32_t rounds = 10;
  uint32_t threads = 0;  // 0: automatic
};

// The arguments after the program name, taken as (name, value) pairs, later pairs winning. On a
// bad command line the message to print; `rows` or `features` of 0 are refused too, because
// every data builder reads column 0 of at least one row.
std::expected<BenchOptions, std::string> parse_options(std::span<const std::string_view> args);

// parse_options, stopping the process with the message on standard error when it fails.
BenchOptions parse_args(std::span<const std::string_view> args);

}  // namespace kestrum::bench
