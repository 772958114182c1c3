// The parse of the streams whose tags sit at the ends (see tag_blocks.h):
// the leading ID3v2 tags, the first unit of audio behind them, the trailing
// tags. MPEG and ADTS are rows of frames; Monkey's Audio, Musepack and
// WavPack are rows of their stream headers and blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "../byte_source.h"
#include "../parsed_audio.h"
#include "../tag_error.h"
#include "../write_settings.h"
#include "tag_blocks.h"

namespace audio::containers {

struct TaggedStream {
  AudioFormat format;
  // How many bytes `unit` looks at.
  std::size_t header_size;
  // The length of the unit of this stream's audio that the bytes begin, or
  // nullopt when they begin none.
  std::optional<std::uint64_t> (*unit)(std::span<const std::uint8_t> header);
  // MPEG and ADTS may have junk before their first frame: it is searched
  // for within the junk allowance. The others begin right behind the tags.
  bool search_junk;
  bool with_ape;
  const char* no_audio;  // why a parse without a unit fails
  // For streams of frames that any byte pattern can imitate (MPEG, ADTS):
  // whether `next`, found where the frame that `first` begins ends, is the
  // frame after it. A first frame is then believed only with its
  // successor, unless the audio ends before a successor could begin (a
  // stream of one frame). Null: a unit is believed on its own header.
  bool (*follows)(std::span<const std::uint8_t> first, std::span<const std::uint8_t> next) = nullptr;
  // Whether the first unit must end inside the content. MPEG and ADTS
  // files may end inside a frame; a WavPack block or a Monkey's Audio
  // header that runs past the end is damage.
  bool whole_first_unit = false;
};

// The bytes of junk that a parse passes over before the first frame.
inline constexpr std::uint64_t kJunkAllowance = 1024;

// The tags of the stream, in the order ID3v2, ID3v1, APE. The input is of
// the stream's format when its first unit starts behind its leading tags
// (and an APE tag right behind them), within the junk allowance where the
// format allows junk, and before the trailing tags (tag_blocks.h locates
// all of them); anything else (a tag that runs past the end, no unit where
// the audio should begin) is damaged or another format. Only the first
// unit and, for `follows`, the header after it are read: tags are all that
// is read.
std::expected<ParsedAudio, ParseError> parse_tagged_stream(ByteSource& source,
                                                           const TaggedStream& stream);

// The first unit behind the leading ID3v2 tags, found as the parse finds
// it; nullopt when there is none.
std::expected<std::optional<AudioStart>, IoError> find_audio_start(ByteSource& source,
                                                                   const TaggedStream& stream);

// The APE pass of a stream whose primary tag is APE: write_trailing_ape,
// never taking the first unit for part of an old tag, since every save of
// such a stream writes its APE tag. A stream whose first unit is gone
// fails with the stream's `no_audio` text.
std::expected<Splices, TagError> write_stream_ape(ByteSource& content, const GenericTag& tag,
                                                  const WriteSettings& settings,
                                                  const TaggedStream& stream);

// The parse and the APE pass of a row, bound to its stream, as the plain
// functions that the container table holds.
template <const TaggedStream& stream>
std::expected<ParsedAudio, ParseError> parse_stream(ByteSource& source) {
  return parse_tagged_stream(source, stream);
}
template <const TaggedStream& stream>
std::expected<Splices, TagError> write_stream_ape_of(ByteSource& content, const GenericTag& tag,
                                                     const WriteSettings& settings) {
  return write_stream_ape(content, tag, settings, stream);
}

}  // namespace audio::containers
