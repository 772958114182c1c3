// Text encodings that tag formats store: ISO-8859-1, UTF-16 (with or without
// a byte-order mark), UTF-16BE and UTF-8. Everything leaves here as UTF-8;
// malformed input becomes U+FFFD rather than a failure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace audio {

std::string latin1_to_utf8(std::span<const std::uint8_t> bytes);
// Characters above U+00FF become '?'.
std::string utf8_to_latin1(std::string_view text);
// UTF-16 with an optional BOM (little-endian when there is none, as most
// taggers that omit it wrote it that way).
std::string utf16_to_utf8(std::span<const std::uint8_t> bytes, bool big_endian_default = false);
// Replaces invalid sequences with U+FFFD.
std::string sanitize_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Decodes one code point at `pos` of valid-or-not UTF-8 (U+FFFD on error)
// and advances pos.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace audio
