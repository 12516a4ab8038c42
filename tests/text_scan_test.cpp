// Text scanning: white space is found past sequences that are no scalar value, which decode one
// byte at a time, and a decoded sequence moves the reader by its whole length.
#include "kestrum/text_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kestrum {
namespace {

TEST(TextScan, WhiteSpaceAfterMalformedSequences) {
  struct Case {
    const char* name;
    std::string_view text;
    bool spaced;
  } const kCases[] = {
      {"surrogate", "a\xed\xa0\x80z", false},
      {"surrogate, then a blank", "a\xed\xa0\x80 z", true},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"beyond U+10FFFF, then U+3000", "\xf4\x90\x80\x80\xe3\x80\x80", true},
      {"lone continuation bytes, then a tab", "\x80\xbf\t", true},
      {"lead byte cut short by a blank", "\xe3\x80 ", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contains_white_space(c.text), c.spaced);
  }
}

TEST(TextScan, DecodingMovesPastTheWholeSequence) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<char32_t> code;
    size_t length;
  } const kCases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xc2\xa0", U'\u00a0', 2},
      {"three bytes", "\xe2\x80\xa9", U'\u2029', 3},
      {"four bytes", "\xf0\x9f\x98\x80", U'\U0001f600', 4},
      {"overlong", "\xc0\xa0", std::nullopt, 1},
      {"surrogate", "\xed\xa0\x80", std::nullopt, 1},
      {"truncated", "\xe2\x80", std::nullopt, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t i = 0;
    EXPECT_EQ(decode_utf8(c.text, i), c.code);
    EXPECT_EQ(i, c.length);
  }
}

}  // namespace
}  // namespace kestrum
