/*
 * Parses a stream of bare frames by working inwards from both ends. The leading ID3v2 tags are
 * passed first, because the search for the first frame begins where they end; that frame's range
 * then decides which trailing ID3v1 and APE tags are accepted. Trouble with an APE tag only leaves
 * that tag out, while other failures end the parse.
 */
#include "tag_blocks.h"

#include <array>

#include "../tags/ape_tag.h"
#include "../tags/id3v1.h"
#include "../tags/id3v2.h"

namespace audio::containers {

namespace {

// Stacked ID3v2 tags are rare; a bound keeps a file of nothing but empty
// headers from costing more than a few reads.
constexpr int kMaxStackedTags = 8;

}  // namespace

std::expected<LeadingTag, ParseError> read_leading_id3v2(ByteSource& source, std::uint64_t size) {
  LeadingTag out;
  // Reaching the bound is no error: out.end then lies behind the eighth tag.
  for (int i = 0; i < kMaxStackedTags; ++i) {
    auto head = source.read_at(out.end, id3v2::kHeaderSize);
    if (!head) return std::unexpected(ParseError{"cannot read"});
    auto header = id3v2::parse_header(*head);
    if (!header) break;
    // Tested before the body is read, and for skipped tags too, so out.end never exceeds size.
    if (out.end + header->total_size() > size) {
      return std::unexpected(ParseError{"ID3v2 tag runs past the end"});
    }
    // Only the first tag's fields are kept. After tags of 1034 and 20 bytes, out.end is 1054 and
    // the second has added nothing else.
    if (i == 0) {
      auto tag = id3v2::read_tag(source, *header, out.end + id3v2::kHeaderSize);
      if (!tag) return std::unexpected(tag.error());
      out.tag = std::move(*tag);
    }
    out.end += header->total_size();
  }
  return out;
}

std::expected<TrailingTags, ParseError> read_trailing_tags(ByteSource& source, std::uint64_t size,
                                                           const FirstFrame& frame,
                                                           bool with_ape) {
  TrailingTags out;
  // With a 128-byte block and a first frame at 100, the size must be at least 228.
  if (size >= frame.start + id3v1::kBlockSize) {
    auto v1 = id3v1::read_trailing_block(source);
    if (!v1) return std::unexpected(v1.error());
    out.id3v1 = std::move(*v1);
  }
  if (with_ape && size >= frame.end + ape::kFooterSize) {
    // A damaged APE tag is passed over: the audio is still readable and
    // its other tags are intact.
    auto location = ape::find_trailing_tag(source);
    // The position is tested before the tag is read, so one that reaches into the first frame is
    // not taken.
    if (location && *location && (*location)->start >= frame.end) {
      auto ape = ape::read_trailing_tag(source);
      if (ape && *ape) out.ape = std::move(**ape);
    }
  }
  return out;
}

std::expected<ParsedAudio, ParseError> parse_frame_stream(ByteSource& source,
                                                          const FrameStream& stream) {
  auto size = source.size();
  if (!size) return std::unexpected(ParseError{"cannot size"});
  auto leading = read_leading_id3v2(source, *size);
  if (!leading) return std::unexpected(leading.error());
  auto frame = find_first_frame(source, leading->end, stream.header_size, stream.is_header);
  if (!frame) return std::unexpected(ParseError{"cannot read"});
  if (!*frame) return std::unexpected(ParseError{stream.no_frame});
  auto header = source.read_at(**frame, stream.header_size);
  if (!header) return std::unexpected(ParseError{"cannot read"});
  // The end is computed from the header alone and may lie past size; no APE tag is looked for
  // then.
  const FirstFrame first{**frame, **frame + stream.frame_length(*header)};
  auto trailing = read_trailing_tags(source, *size, first, stream.with_ape);
  if (!trailing) return std::unexpected(trailing.error());

  ParsedAudio parsed{stream.format, {}, {}};
  if (leading->tag) parsed.tags.push_back(std::move(*leading->tag));
  if (trailing->id3v1) parsed.tags.push_back(std::move(*trailing->id3v1));
  if (trailing->ape) parsed.tags.push_back(std::move(*trailing->ape));
  return parsed;
}

}  // namespace audio::containers
