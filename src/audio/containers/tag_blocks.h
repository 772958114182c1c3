// Where the tags of the streams whose tags sit at the ends live (MPEG, AAC,
// Monkey's Audio, Musepack, WavPack): an ID3v2 tag at the start, an ID3v1
// block in the last 128 bytes and an APE tag right before it (or at the
// end); reading them, and the writers that place them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "../byte_source.h"
#include "../bytes.h"
#include "../generic_tag.h"
#include "../tag_error.h"
#include "../write_settings.h"

namespace audio::containers {

// Where the content behind the leading ID3v2 tags starts: the one rule that
// the parse and every writer share. Further ID3v2 tags that some taggers
// leave stacked behind the first are taken in; a tag that runs past the end
// of the content is none.
std::expected<std::uint64_t, IoError> leading_id3v2_end(ByteSource& content);

struct LeadingTag {
  std::optional<GenericTag> tag;
  std::uint64_t end = 0;  // where the content behind the ID3v2 tags starts
};

// Reads the ID3v2 tag at offset 0, if any, and skips further stacked tags.
// A tag that runs past the end of the source, or whose body cannot be read,
// fails the parse.
std::expected<LeadingTag, ParseError> read_leading_id3v2(ByteSource& source, std::uint64_t size);

// The first unit of audio (a frame, a block, a stream header): [start,
// end). No trailing tag may claim it.
struct AudioStart {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct TrailingTags {
  std::optional<GenericTag> id3v1;
  std::optional<GenericTag> ape;
};

// Reads the ID3v1 block and, when `with_ape`, the APE tag before it. An
// ID3v1 block that would begin inside the first unit (before the audio,
// when the content ends inside that unit), and an APE tag that would
// begin before the end of its first unit, are no tags: an APE footer that
// declares more bytes than follow the first unit claims audio, which a save
// would then replace with the new tag. A damaged tag is passed over; an I/O
// failure fails the parse.
std::expected<TrailingTags, ParseError> read_trailing_tags(ByteSource& source, std::uint64_t size,
                                                           const AudioStart& audio,
                                                           bool with_ape);

// ----- Writers -----

// The ID3v2 tag at the front: the leading tags (see leading_id3v2_end) are
// replaced by the rendered tag, or by nothing for a tag without frames.
std::expected<Splices, TagError> write_leading_id3v2(ByteSource& content, const GenericTag& tag,
                                                     const WriteSettings& settings);
// Removes the leading ID3v2 tags, whatever `tag` holds: the pass of the
// formats that keep none.
std::expected<Splices, TagError> strip_leading_id3v2(ByteSource& content, const GenericTag& tag,
                                                     const WriteSettings& settings);
// The ID3v1 block: over an existing block, or appended; a tag with no field
// set removes an existing block.
std::expected<Splices, TagError> write_trailing_id3v1(ByteSource& content, const GenericTag& tag,
                                                      const WriteSettings& settings);
// The APE tag: replaces the trailing APE tag (before an ID3v1 block or at
// the end) or is inserted there; an APE tag right behind the leading ID3v2
// tags is removed; read-only items of the old tags are carried; a tag
// without items writes nothing.
std::expected<Splices, TagError> write_trailing_ape(ByteSource& content, const GenericTag& tag,
                                                    const WriteSettings& settings);
// As write_trailing_ape, for content whose audio holds the bytes before
// `audio_end`: an old trailing tag that would begin before it is not
// replaced, and the new tag never goes before it.
std::expected<Splices, TagError> write_trailing_ape_behind(ByteSource& content,
                                                           const GenericTag& tag,
                                                           const WriteSettings& settings,
                                                           std::uint64_t audio_end);

}  // namespace audio::containers
