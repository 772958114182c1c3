#include "mpeg.h"

#include "frame_search.h"
#include "tag_blocks.h"

namespace audio::containers {

bool is_mpeg_frame_header(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const unsigned version = (b[1] >> 3) & 3;  // 1 is reserved
  const unsigned layer = (b[1] >> 1) & 3;    // 0 is reserved (and ADTS)
  const unsigned bitrate = b[2] >> 4;        // 15 is invalid
  const unsigned rate = (b[2] >> 2) & 3;     // 3 is reserved
  return version != 1 && layer != 0 && bitrate != 15 && rate != 3;
}

// A file is MPEG audio when a valid frame header starts within the junk
// allowance behind its leading tags; anything else (a tag that runs past the
// end, no frame where the audio should begin) is damaged or not MPEG at all.
// Later frames are not walked: tags are all that is read, and a reader that
// insisted on a second frame would refuse real files of a single frame.
std::expected<ParsedAudio, ParseError> parse_mpeg(ByteSource& source) {
  auto size = source.size();
  if (!size) return std::unexpected(ParseError{"cannot size"});
  auto leading = read_leading_id3v2(source, *size);
  if (!leading) return std::unexpected(leading.error());
  auto frame = find_first_frame(source, leading->end, 4, is_mpeg_frame_header);
  if (!frame) return std::unexpected(ParseError{"cannot read"});
  if (!*frame) return std::unexpected(ParseError{"no MPEG frame behind the tags"});
  auto trailing = read_trailing_tags(source, *size, **frame, /*with_ape=*/true);
  if (!trailing) return std::unexpected(trailing.error());

  ParsedAudio parsed{AudioFormat::MPEG, {}, {}};
  if (leading->tag) parsed.tags.push_back(std::move(*leading->tag));
  if (trailing->id3v1) parsed.tags.push_back(std::move(*trailing->id3v1));
  if (trailing->ape) parsed.tags.push_back(std::move(*trailing->ape));
  return parsed;
}

}  // namespace audio::containers
