// The benchmark command line: pairs taken in order, last value wins, exact option names, and
// every refusal with its message.
#include "bin/bench_options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::bench {
namespace {

// Takes the arguments by value so tests can pass brace lists of string literals.
std::expected<BenchOptions, std::string> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

TEST(BenchOptions, EmptyCommandLineGivesTheDefaults) {
  // An empty argument list is valid, and an absent filter is `nullopt`, not an empty string.
  const auto options = parse({});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->filter, std::nullopt);
  EXPECT_EQ(options->rows, 200000u);
  EXPECT_EQ(options->features, 40u);
  EXPECT_EQ(options->repeats, 3u);
  EXPECT_EQ(options->rounds, 10u);
  EXPECT_EQ(options->threads, 0u);
}

TEST(BenchOptions, AcceptedCommandLines) {
  // The tokens are read as pairs in order. `--rows` is set twice and the later "+2000" wins, so a
  // single leading plus is accepted. "0007" shows leading zeros are accepted. `--repeats` takes
  // the full 64-bit maximum and `--rounds` the full 32-bit maximum. The final "--rows" sits in
  // value position, so it becomes the filter.
  const auto options = parse({"--rows", "1000", "--threads", "4", "--rows", "+2000", "--filter",
                              "max", "--features", "0007", "--repeats", "18446744073709551615",
                              "--rounds", "4294967295", "--filter", "--rows"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->rows, 2000u);
  EXPECT_EQ(options->features, 7u);
  EXPECT_EQ(options->repeats, 18446744073709551615u);
  EXPECT_EQ(options->rounds, 4294967295u);
  EXPECT_EQ(options->threads, 4u);
  // An option name in value position is a value, and the last filter wins.
  EXPECT_EQ(options->filter, "--rows");

  // An empty filter is accepted and kept as an empty string, distinct from the absent default.
  const auto empty_filter = parse({"--filter", ""});
  ASSERT_TRUE(empty_filter);
  EXPECT_EQ(empty_filter->filter, "");
}

TEST(BenchOptions, RefusedCommandLines) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // The two shared message tails: one for a character that is not a decimal digit, one for
  // overflow of the option's type.
  const std::string digit = "invalid digit; expected an unsigned decimal number";
  const std::string large = "number too large for the option";
  // Option names must match exactly: no `=value` form, no single dash and no change of case. A
  // bare value is an unknown argument. A name with nothing after it needs a value. Signs: one
  // leading plus followed by digits passes, while a minus, a lone plus or a double plus is
  // refused. Surrounding spaces are refused. The overflow limits differ per option. "+0" parses to
  // 0 and then fails the minimum check for `--rows` and `--features`.
  const Case cases[] = {
      {{"--row", "5"}, "unknown argument `--row`"},
      {{"--rows=5"}, "unknown argument `--rows=5`"},
      {{"-rows", "5"}, "unknown argument `-rows`"},
      {{"--Rows", "5"}, "unknown argument `--Rows`"},
      {{"5"}, "unknown argument `5`"},
      // The name test comes first, also in last position.
      {{"--rows", "5", "--bogus"}, "unknown argument `--bogus`"},
      {{"--rows"}, "--rows needs a value"},
      {{"--rows", "5", "--filter"}, "--filter needs a value"},
      {{"--rows", "--features"}, "invalid value `--features` for --rows: " + digit},
      {{"--rows", ""}, "invalid value `` for --rows: the value is empty"},
      {{"--rows", "+"}, "invalid value `+` for --rows: " + digit},
      {{"--rows", "-"}, "invalid value `-` for --rows: " + digit},
      {{"--rows", "-5"}, "invalid value `-5` for --rows: " + digit},
      {{"--rows", "++5"}, "invalid value `++5` for --rows: " + digit},
      {{"--rows", "5k"}, "invalid value `5k` for --rows: " + digit},
      {{"--rows", " 5"}, "invalid value ` 5` for --rows: " + digit},
      {{"--rows", "5 "}, "invalid value `5 ` for --rows: " + digit},
      {{"--repeats", "18446744073709551616"},
       "invalid value `18446744073709551616` for --repeats: " + large},
      {{"--rounds", "4294967296"}, "invalid value `4294967296` for --rounds: " + large},
      {{"--threads", "99999999999"}, "invalid value `99999999999` for --threads: " + large},
      // A bad character after the overflow is the failure that names it.
      {{"--rounds", "99999999999x"}, "invalid value `99999999999x` for --rounds: " + digit},
      {{"--rows", "0"}, "--rows must be at least 1, got 0"},
      {{"--features", "+0"}, "--features must be at least 1, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto options = parse(c.args);
    // `error()` may only be read on a failed result, so this assertion must come first.
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error(), c.message);
  }
}

}  // namespace
}  // namespace kestrum::bench
