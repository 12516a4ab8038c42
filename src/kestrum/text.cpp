// The number rule and debug quoting. Shortest round-trip digits come from std::to_chars in fixed
// notation, which never produces an exponent.
#include "kestrum/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>

#include "kestrum/fatal.h"
#include "kestrum/not_printable.h"
#include "kestrum/text_scan.h"

namespace kestrum {
namespace {

// Shortest round-trip digits in positional notation. Fixed-notation to_chars would print the
// exact value of large numbers (1e20f as 100000002004087734272), so the shortest scientific
// digits are placed by hand instead.
template <class T>
std::string format_floating(T value) {
  // Handled before to_chars, so NaN gets this spelling and the code below always sees a mantissa
  // followed by an 'e'.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buffer{};
  // With no precision given, scientific to_chars gives the shortest digits that read back to the
  // same value, e.g. 1e20f as "1e+20".
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  if (ec != std::errc{}) fatal("a scientific-notation number always fits its buffer");
  const std::string_view text(buffer.data(), static_cast<size_t>(end - buffer.data()));
  const size_t e = text.find('e');
  const bool negative = text[0] == '-';
  std::string digits;
  // Collects the mantissa digits without sign or point: "-1.25e-03" gives digits "125" and
  // exponent -3.
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // Skips the 'e' and any '+', which from_chars does not accept; a '-' is kept and parsed.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  // The decimal point sits after `point` digits of `digits`.
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  // Worked: "125" with exponent -3 gives point -2 and "0.00125"; "1" with exponent 20 gives "1"
  // and twenty zeros; "125" with exponent 0 gives "1.25"; -0 gives "-0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// The lookup requires kNotPrintable sorted by range, since lower_bound finds the first range
// ending at or after c; c is printable only when it lies before that range's start.
bool is_printable(char32_t c) {
  const auto* candidate =
      std::lower_bound(std::begin(kNotPrintable), std::end(kNotPrintable), c,
                       [](const CodePointRange& range, char32_t x) { return range.last < x; });
  return candidate == std::end(kNotPrintable) || c < candidate->first;
}

void append_escaped(std::string& out, char32_t c, std::string_view encoded) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (is_printable(c)) {
    out += encoded;
  } else {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  }
}

}  // namespace

std::string format_number(float value) { return format_floating(value); }
std::string format_number(double value) { return format_floating(value); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const std::optional<char32_t> c = decode_utf8(text, i);
    if (c) {
      append_escaped(out, *c, text.substr(start, i - start));
    } else {
      out += "\\u{fffd}";
    }
  }
  out += '"';
  return out;
}

}  // namespace kestrum
