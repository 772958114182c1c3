#include "aac.h"

#include "frame_search.h"
#include "tag_blocks.h"

namespace audio::containers {

bool is_adts_header(std::span<const std::uint8_t> b) {
  if (b.size() < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return false;
  const unsigned sampling_index = (b[2] >> 2) & 0x0F;  // 13 to 15 are reserved
  const unsigned header_length = (b[1] & 0x01) ? 7 : 9;  // without / with CRC
  return sampling_index <= 12 && adts_frame_length(b) >= header_length;
}

std::uint32_t adts_frame_length(std::span<const std::uint8_t> b) {
  if (b.size() < 7) return 0;
  return ((b[3] & 0x03u) << 11) | (unsigned{b[4]} << 3) | (b[5] >> 5);
}

// As for MPEG: an ADTS header within the junk allowance behind the leading
// tags makes the file AAC; without one it is damaged.
std::expected<ParsedAudio, ParseError> parse_aac(ByteSource& source) {
  auto size = source.size();
  if (!size) return std::unexpected(ParseError{"cannot size"});
  auto leading = read_leading_id3v2(source, *size);
  if (!leading) return std::unexpected(leading.error());
  auto frame = find_first_frame(source, leading->end, 7, is_adts_header);
  if (!frame) return std::unexpected(ParseError{"cannot read"});
  if (!*frame) return std::unexpected(ParseError{"no ADTS frame behind the tags"});
  auto header = source.read_at(**frame, 7);
  if (!header) return std::unexpected(ParseError{"cannot read"});
  const FirstFrame first{**frame, **frame + adts_frame_length(*header)};
  auto trailing = read_trailing_tags(source, *size, first, /*with_ape=*/false);
  if (!trailing) return std::unexpected(trailing.error());

  ParsedAudio parsed{AudioFormat::AAC, {}, {}};
  if (leading->tag) parsed.tags.push_back(std::move(*leading->tag));
  if (trailing->id3v1) parsed.tags.push_back(std::move(*trailing->id3v1));
  return parsed;
}

}  // namespace audio::containers
