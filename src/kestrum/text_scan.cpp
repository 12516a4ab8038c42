// UTF-8 decoding and the number grammar of configuration text. A number is checked against the
// grammar before it is converted, so the conversion never reads a prefix of it.
#include "kestrum/text_scan.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "kestrum/fatal.h"

namespace kestrum {
namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t count_digits(std::string_view text, size_t from) {
  size_t end = from;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - from;
}

// Decimal exponent of the leading significant digit of a grammar-checked unsigned decimal
// (digits, optional fraction, optional exponent), or nullopt when every digit is zero.
std::optional<int64_t> leading_exponent(std::string_view body) {
  const size_t mantissa_end = std::min(body.find_first_of("eE"), body.size());
  const std::string_view mantissa = body.substr(0, mantissa_end);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return std::nullopt;
  int64_t exponent = first < point ? static_cast<int64_t>(point - first) - 1
                                   : -static_cast<int64_t>(first - point);
  if (mantissa_end < body.size()) {
    std::string_view digits = body.substr(mantissa_end + 1);
    const bool negative = digits[0] == '-';
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    // Saturate: any exponent this large is already far outside the f32 range.
    int64_t value = 0;
    for (char c : digits) value = std::min<int64_t>(value * 10 + (c - '0'), 1'000'000'000);
    exponent += negative ? -value : value;
  }
  return exponent;
}

// [digits] ["." digits] with at least one digit, then an optional exponent; nothing else.
bool is_unsigned_decimal(std::string_view body) {
  size_t i = count_digits(body, 0);
  size_t digits = i;
  if (i < body.size() && body[i] == '.') {
    const size_t fraction = count_digits(body, i + 1);
    digits += fraction;
    i += 1 + fraction;
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const size_t exponent = count_digits(body, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == body.size();
}

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t length = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2;
    c = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    c = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    c = lead & 0x07;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + length > text.size()) {
    ++i;
    return std::nullopt;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    c = (c << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMinimum[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    ++i;
    return std::nullopt;
  }
  i += length;
  return c;
}

// A malformed sequence is no white space: it decodes as nothing, one byte at a time.
bool contains_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const std::optional<char32_t> c = decode_utf8(text, i);
    if (c && is_white_space(*c)) return true;
  }
  return false;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// A 32-bit float rounded to nearest: optional sign, then a decimal number or one of the words
// inf, infinity, nan in any case.
std::optional<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  const float sign = negative ? -1.0f : 1.0f;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return sign * std::numeric_limits<float>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  if (!is_unsigned_decimal(body)) return std::nullopt;
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size()) fatal("a grammar-checked number is read whole");
  if (ec == std::errc::result_out_of_range) {
    // Out of range means the nearest f32 is an infinity or a zero; the magnitude tells which.
    const auto exponent = leading_exponent(body);
    value = exponent && *exponent >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  }
  return sign * value;
}

// An optional "+" and decimal digits only, at most the u32 maximum.
std::optional<uint32_t> parse_positive_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || count_digits(digits, 0) != digits.size()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace kestrum
