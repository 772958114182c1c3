// Where the tags of frame-based streams live (MPEG, AAC and, later, APE,
// Musepack and WavPack): an ID3v2 tag at the start, an ID3v1 block in the
// last 128 bytes and an APE tag right before it (or at the end); and the
// parse of the streams that are nothing but frames (MPEG audio, ADTS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "../byte_source.h"
#include "../generic_tag.h"
#include "../tag_error.h"
#include "frame_search.h"

namespace audio::containers {

struct LeadingTag {
  std::optional<GenericTag> tag;
  std::uint64_t end = 0;  // where the content behind the ID3v2 tags starts
};

// Reads the ID3v2 tag at offset 0, if any, and skips further ID3v2 tags that
// some taggers leave stacked behind it. A tag that runs past the end of the
// source, or whose body cannot be read, fails the parse.
std::expected<LeadingTag, ParseError> read_leading_id3v2(ByteSource& source, std::uint64_t size);

struct TrailingTags {
  std::optional<GenericTag> id3v1;
  std::optional<GenericTag> ape;
};

// Where the first audio frame lies: [start, end).
struct FirstFrame {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Reads the ID3v1 block and, when `with_ape`, the APE tag before it. An
// ID3v1 block that would begin before the first frame, and an APE tag that
// would begin before that frame's end, are no tags: an APE footer that
// declares more bytes than follow the first frame claims audio, which a
// save would then replace with the new tag.
std::expected<TrailingTags, ParseError> read_trailing_tags(ByteSource& source, std::uint64_t size,
                                                           const FirstFrame& frame,
                                                           bool with_ape);

// A stream of frames that start with a header (MPEG audio, ADTS): how a
// header is told and how long the frame it starts is, and whether the
// format carries an APE tag.
struct FrameStream {
  AudioFormat format;
  std::size_t header_size;
  HeaderTest is_header;
  std::uint32_t (*frame_length)(std::span<const std::uint8_t> header);
  bool with_ape;
  const char* no_frame;  // why a parse without a frame fails
};

// The tags of a frame stream, in the order ID3v2, ID3v1, APE. The input is
// of the stream's format when a frame header starts within the junk
// allowance behind its leading tags; anything else (a tag that runs past the
// end, no frame where the audio should begin) is damaged or another format.
// Later frames are not walked: tags are all that is read, and a reader that
// insisted on a second frame would refuse real files of a single frame.
std::expected<ParsedAudio, ParseError> parse_frame_stream(ByteSource& source,
                                                          const FrameStream& stream);

}  // namespace audio::containers
