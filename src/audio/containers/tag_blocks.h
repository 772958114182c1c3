// Where the tags of the streams whose tags sit at the ends live (MPEG, AAC,
// Monkey's Audio, Musepack, WavPack): ID3v2 tags at the start, an ID3v1
// block in the last 128 bytes and an APE tag right before it (or at the
// end); reading them, and the writers that place them.
//
// Detection, the parse and every writer locate these tags through the
// functions of the first section and nothing else, so that whatever a read
// accepts, a save replaces exactly the tags that the read found, and the
// content it leaves is read the same way again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "../byte_source.h"
#include "../bytes.h"
#include "../generic_tag.h"
#include "../tag_error.h"
#include "../tags/ape_tag.h"
#include "../write_settings.h"

namespace audio::containers {

// ----- Where the tags lie -----

// The leading ID3v2 tags from `from`. A tag is a header that
// id3v2::parse_header accepts ("ID3", a version from 2 to 4, a synchsafe
// size) with the whole tag inside the content; a 2.4 footer is counted
// where its flag is set and its "3DI" is there. Tags that some taggers
// leave stacked behind the first are taken in.
struct LeadingId3v2 {
  std::uint64_t end = 0;  // `from` when there is none
  // A header that declares more than the content holds, or more stacked
  // tags than any tagger leaves: the bytes cannot be told from damage, and
  // no part of the engine guesses where the audio starts.
  bool refused = false;
};
std::expected<LeadingId3v2, IoError> locate_leading_id3v2(ByteSource& content,
                                                          std::uint64_t from = 0);

// Where the content behind the leading ID3v2 tags starts (0 for a content
// whose tags are refused: the writers of such a content never run, since
// its parse fails).
std::expected<std::uint64_t, IoError> leading_id3v2_end(ByteSource& content);

// Whether the last 128 bytes of a content of `size` bytes are an ID3v1
// block: they pass id3v1::is_trailing_block and lie wholly behind the
// leading tags, which end at `leading_end`.
std::expected<bool, IoError> ends_with_id3v1(ByteSource& content, std::uint64_t size,
                                             std::uint64_t leading_end);

// The tags at the end of a content: the ID3v1 block, and the APE tag whose
// footer ends right before it (or at the end without a block), starting
// behind the leading tags.
struct TrailingLayout {
  std::uint64_t id3v1_start = 0;  // the content's size when there is no block
  std::optional<ape::TagLocation> ape;
  // Where the first trailing tag begins: the audio ends before it.
  std::uint64_t start() const { return ape ? ape->start : id3v1_start; }
};
std::expected<TrailingLayout, IoError> locate_trailing_tags(ByteSource& content,
                                                            std::uint64_t size,
                                                            std::uint64_t leading_end,
                                                            bool with_ape);

// An APE tag right behind the leading ID3v2 tags, which a save removes: one
// whose header and footer are both there, that ends before the trailing
// tags, and that is not the trailing APE tag itself (a content of nothing
// but one tag).
std::expected<std::optional<ape::TagLocation>, IoError> locate_leading_ape(
    ByteSource& content, std::uint64_t leading_end, const TrailingLayout& trailing);

// ----- Reading -----

struct LeadingTag {
  std::optional<GenericTag> tag;
  std::uint64_t end = 0;  // where the content behind the ID3v2 tags starts
};

// Reads the first leading ID3v2 tag, if any: the file's tag; stacked tags
// behind it are skipped. Refused tags (see LeadingId3v2), and a body that
// cannot be read, fail the parse.
std::expected<LeadingTag, ParseError> read_leading_id3v2(ByteSource& source);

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

// Reads the tags that locate_trailing_tags found. An APE tag that would
// begin before the end of the first unit of audio is no tag: an APE footer
// that declares more bytes than follow the first unit claims audio, which
// a save would then replace with the new tag. A damaged tag is passed over;
// an I/O failure fails the parse.
std::expected<TrailingTags, ParseError> read_trailing_tags(ByteSource& source,
                                                           const TrailingLayout& layout,
                                                           const AudioStart& audio);

// ----- Writers -----

// The ID3v2 tag at the front: the leading tags (see locate_leading_id3v2)
// are replaced by the rendered tag, or by nothing for a tag without frames.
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
