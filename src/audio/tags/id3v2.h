// ID3v2 tags (versions 2.2, 2.3 and 2.4): reading into a GenericTag, and
// writing a GenericTag as an ID3v2.4 tag.
//
// Reading undoes tag- and frame-level unsynchronisation, skips the extended
// header, decodes the four text encodings and NUL-separated values, and maps
// frames to generic keys by the key table (TCON, TRCK, TPOS with their own
// rules, TYER read as TDRC, 2.2 frame IDs converted). Frames outside the key
// table become entries under free keys (text frames with text, URL frames
// with locators, everything else with the frame body as raw bytes), so that
// writing them back keeps them. Encrypted or compressed frames, and TXXX
// frames whose description is empty or four bytes long, yield no entry and
// are kept as opaque items.
//
// Writing always gives ID3v2.4 with UTF-8 text frames, no unsynchronisation,
// no extended header, and the padding of the settings; a tag without frames
// is written as nothing.
//
// The reader is id3v2_read.cc, the writer id3v2_write.cc; the frame layout
// that both know is in id3v2_frames.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "../byte_source.h"
#include "../generic_tag.h"
#include "../tag_error.h"
#include "../write_settings.h"

namespace audio::id3v2 {

inline constexpr std::size_t kHeaderSize = 10;

struct Header {
  std::uint8_t major = 0;     // 2, 3 or 4
  std::uint8_t revision = 0;
  std::uint8_t flags = 0;
  std::uint32_t size = 0;     // synchsafe size: bytes after the header, footer excluded
  bool has_footer() const { return major == 4 && (flags & 0x10) != 0; }
  // Header, body and footer.
  std::uint64_t total_size() const { return kHeaderSize + size + (has_footer() ? 10 : 0); }
};

// The header at the start of `bytes` ("ID3", a version from 2 to 4, a valid
// synchsafe size), or nullopt.
std::optional<Header> parse_header(std::span<const std::uint8_t> bytes);

// The tag from its body (the `header.size` bytes after the header).
std::expected<GenericTag, ParseError> parse_tag(const Header& header,
                                                std::span<const std::uint8_t> body);

// The tag whose body (`header.size` bytes) starts at `body_offset` of the
// source. A body within the allocation limit is read whole and parsed; a
// larger one is read frame by frame (resynchronised as it is read, for a
// 2.2 or 2.3 tag unsynchronised as a whole), so that no allocation passes
// the limit; a frame above the limit is passed over and marks the tag
// partial.
std::expected<GenericTag, ParseError> read_tag(ByteSource& source, const Header& header,
                                               std::uint64_t body_offset);

// The whole ID3v2.4 tag (header, frames, padding), or no bytes when the tag
// has no frame to write. Fails with TooLarge at 2^28 bytes or more, and for
// a partial tag (GenericTag::partial), which the writer never shortens.
std::expected<std::vector<std::uint8_t>, TagError> render_tag(const GenericTag& tag,
                                                              const WriteSettings& settings);

// The size check of render_tag: a tag whose frames and padding take
// `body_size` bytes can be written only when that size fits the 28 bits of
// the header's synchsafe size; otherwise TooLarge.
std::expected<void, TagError> check_tag_size(std::uint64_t body_size);

// How many entries, pictures and opaque items a read keeps at most: a tag
// of thousands of tiny frames would otherwise cost far more memory than its
// bytes. A read that reaches it stops there, keeps what it has and marks
// the tag partial.
std::size_t max_items();

}  // namespace audio::id3v2
