// Text encodings that tag formats store: ISO-8859-1, UTF-16 (with or without
// a byte-order mark), UTF-16BE and UTF-8. Everything leaves here as UTF-8;
// malformed input becomes U+FFFD rather than a failure. Also the Unicode
// white space that readers and the tag record trim from numbers and names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace audio {

// Each decoder allocates exactly the UTF-8 text it makes, whose length the
// matching *_utf8_size function gives beforehand: a reader that must keep
// within an allocation limit asks first, since the text may be longer than
// its bytes (up to twice for ISO-8859-1, three times for malformed UTF-8).
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes);
std::size_t latin1_utf8_size(std::span<const std::uint8_t> bytes);
// Characters above U+00FF become '?'.
std::string utf8_to_latin1(std::string_view text);
// UTF-16 with an optional BOM (little-endian when there is none, as most
// taggers that omit it wrote it that way).
std::string utf16_to_utf8(std::span<const std::uint8_t> bytes, bool big_endian_default = false);
std::size_t utf16_utf8_size(std::span<const std::uint8_t> bytes, bool big_endian_default = false);
// Replaces invalid sequences with U+FFFD.
std::string sanitize_utf8(std::span<const std::uint8_t> bytes);
std::size_t sanitized_utf8_size(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Decodes one code point at `pos` of valid-or-not UTF-8 (U+FFFD on error)
// and advances pos.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t cp);
// The text without white space at its start and end, or at its start only.
// A malformed sequence is never white space, so it is never cut into.
std::string_view trim_unicode_white_space(std::string_view text);
std::string_view trim_leading_unicode_white_space(std::string_view text);

}  // namespace audio
