/*
 * Fails every parse with a fixed message and every write with UnsupportedTag, without touching the
 * source or looking at the tag.
 */
#include "rows.h"

namespace audio::containers {

std::expected<ParsedAudio, ParseError> parse_not_read_yet(ByteSource&) {
  return std::unexpected(ParseError{"format not read yet"});
}

std::expected<Splices, TagError> write_not_supported(ByteSource&, const GenericTag&,
                                                     const WriteSettings&) {
  return std::unexpected(TagError::of(TagError::Kind::UnsupportedTag));
}

}  // namespace audio::containers
