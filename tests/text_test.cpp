#include "text.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrum {
namespace {

TEST(NumberRule, FloatsPrintShortestWithoutExponent) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1"},
      {0.3f, "0.3"},
      {1e-7f, "0.0000001"},
      {1e20f, "100000000000000000000"},
      {-0.0f, "-0"},
      {-1.0f, "-1"},
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt::format("{}", num(c.value)), c.text);
  }
}

TEST(NumberRule, DoublesKeepTheirOwnPrecision) {
  EXPECT_EQ(fmt::format("{}", num(0.1)), "0.1");
  EXPECT_EQ(fmt::format("{}", num(static_cast<double>(0.1f))), "0.10000000149011612");
  EXPECT_EQ(fmt::format("{}", num(-std::numeric_limits<double>::quiet_NaN())), "NaN");
}

TEST(DebugQuoted, EscapesQuotesControlsAndNonPrintables) {
  struct Case {
    std::string_view input;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {std::string_view("nul\0x", 5), R"("nul\0x")"},
      {"it's", R"("it's")"},
      {"\x01", R"("\u{1}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\xa0", R"("\u{a0}")"},
      {"\xe2\x80\xa8", R"("\u{2028}")"},
      {"\xdb\x9d", R"("\u{6dd}")"},
      {"\xf0\x9d\x85\xb3", R"("\u{1d173}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\u{fffd}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_quoted(c.input), c.quoted);
  }
}

}  // namespace
}  // namespace kestrum
