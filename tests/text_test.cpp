// Text: the number rule for floats and doubles, and quoted debug texts with their escapes.
#include "kestrum/text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>

#include "kestrum/not_printable.h"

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
      // Format characters, wherever they sit.
      {"\xe0\xa2\x90\xe0\xa2\x91", R"("\u{890}\u{891}")"},
      {"\xf3\xa0\x80\x81", R"("\u{e0001}")"},
      // Variation selectors are marks and print, in either block.
      {"\xef\xb8\x80", "\"\xef\xb8\x80\""},
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},
      // Unassigned, private use and non-characters.
      {"\xcd\xb8", R"("\u{378}")"},
      {"\xee\x80\x80", R"("\u{e000}")"},
      {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
      // Spaces other than the blank; printable neighbours of escaped ranges.
      {"a b\xe3\x80\x80", R"("a b\u{3000}")"},
      {"\xc2\xa1\xcd\xb7", "\"\xc2\xa1\xcd\xb7\""},
      {"\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"\xff", R"("\u{fffd}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_quoted(c.input), c.quoted);
  }
}

// The lookup's binary search needs ascending ranges with a gap between neighbours.
TEST(NotPrintable, RangesAscendWithGaps) {
  for (size_t i = 0; i < std::size(kNotPrintable); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(kNotPrintable[i].first, kNotPrintable[i].last);
    if (i > 0) {
      EXPECT_GT(kNotPrintable[i].first, kNotPrintable[i - 1].last + 1);
    }
  }
}

}  // namespace
}  // namespace kestrum
