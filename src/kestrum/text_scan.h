// Reading text: UTF-8 sequences, the Unicode white-space property, and the numbers that
// configuration values are written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

// Decodes the UTF-8 sequence at `text[i]` and moves i past it; nullopt, with one byte consumed,
// for a sequence that is not a valid, shortest-form encoding of a scalar value.
std::optional<char32_t> decode_utf8(std::string_view text, size_t& i);

// Whether `text` holds a code point of the Unicode White_Space property.
bool contains_white_space(std::string_view text);

// Whether `text` equals `lower` (lower-case ASCII) with ASCII letters compared in either case.
bool equals_ignoring_case(std::string_view text, std::string_view lower);

// A 32-bit float rounded to nearest: optional sign, then a decimal number or one of the words
// inf, infinity, nan in any case.
std::optional<float> parse_f32(std::string_view text);

// An optional "+" and decimal digits only, at most the u32 maximum.
std::optional<uint32_t> parse_positive_integer(std::string_view text);

}  // namespace kestrum
