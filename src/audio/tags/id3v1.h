// ID3v1 (and ID3v1.1) blocks: the 128 bytes at the end of a file that start
// with "TAG".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../byte_source.h"
#include "../generic_tag.h"
#include "../tag_error.h"

namespace audio::id3v1 {

inline constexpr std::size_t kBlockSize = 128;

// The tag of a 128-byte block, or nullopt when it does not start with "TAG".
// Fields: title, artist, album, year, comment, track (ID3v1.1), genre name.
std::optional<GenericTag> parse_block(std::span<const std::uint8_t> block);

// Whether the last 128 bytes of a content are a block: they start with "TAG"
// and are not the end of an APE tag (no APE footer in their last 32 bytes).
bool is_trailing_block(std::span<const std::uint8_t> last);
bool ends_with_block(std::span<const std::uint8_t> content);

// The block at the end of `source`, or nullopt when there is none; fails
// only when the source cannot be read.
std::expected<std::optional<GenericTag>, ParseError> read_trailing_block(ByteSource& source);

// The block for `tag`, or nullopt when the tag sets no field of it.
std::optional<std::array<std::uint8_t, kBlockSize>> render_block(const GenericTag& tag);

// The published ID3v1 genre list, 0 "Blues" to 191 "Psybient".
std::optional<std::string_view> genre_name(unsigned number);
// The number of a genre name (ASCII case ignored), or nullopt.
std::optional<std::uint8_t> genre_number(std::string_view name);

}  // namespace audio::id3v1
