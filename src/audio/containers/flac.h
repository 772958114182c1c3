// FLAC: an optional leading ID3v2 tag, the "fLaC" marker, the metadata
// blocks up to the one with the last-block flag (STREAMINFO first), then
// the audio frames. The primary tag is the VORBIS_COMMENT block together
// with the PICTURE blocks; the leading ID3v2 tag is read as a tag of the
// file, and every save removes it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "../byte_source.h"
#include "../bytes.h"
#include "../generic_tag.h"
#include "../parsed_audio.h"
#include "../tag_error.h"
#include "../write_settings.h"

namespace audio::containers::flac {

enum BlockType : std::uint8_t {
  kStreamInfo = 0,
  kPadding = 1,
  kApplication = 2,
  kSeekTable = 3,
  kVorbisComment = 4,
  kCueSheet = 5,
  kPicture = 6,
  kInvalid = 127,  // would be mistaken for a frame's sync code
};

inline constexpr std::uint32_t kMaxBlockLength = 0xFFFFFF;  // 24 bits

struct MetadataBlock {
  std::uint64_t offset = 0;  // of its 4-byte header
  std::uint32_t length = 0;  // of its body
  std::uint8_t type = 0;
  bool last = false;

  std::uint64_t body() const { return offset + 4; }
  std::uint64_t end() const { return body() + length; }
};

struct Metadata {
  std::uint64_t marker = 0;  // where "fLaC" is: behind the leading ID3v2 tags
  std::vector<MetadataBlock> blocks;  // STREAMINFO first, the last one flagged
  std::uint64_t frames = 0;  // where the audio frames begin
};

// Why the metadata could not be walked: the source failed, or the bytes
// are not FLAC metadata (`io` empty).
struct WalkFailure {
  std::optional<IoError> io;
  std::string why;
  bool truncated = false;  // a block runs past the end of the content
};

// The block headers from the "fLaC" marker at `marker`, up to the block
// with the last-block flag; the bodies are not read. A marker missing, a
// first block that is not STREAMINFO, a block of type 127, a block that
// runs past the end, no block with the last-block flag, or more blocks than
// a reader keeps in memory fail.
std::expected<Metadata, WalkFailure> walk_metadata(ByteSource& content, std::uint64_t marker);

// The tags in the order VorbisComment (when the file has a VORBIS_COMMENT or
// a PICTURE block), ID3v2. A damaged comment or picture block fails.
std::expected<ParsedAudio, ParseError> parse(ByteSource& source);

// The save pass of the Vorbis comment: the metadata blocks rebuilt with a
// new VORBIS_COMMENT block (when the tag has a field to write, keeping the
// old block's vendor string) and one PICTURE block per picture, in the
// place of the old comment, picture and non-final padding blocks; a file
// whose last block is not PADDING gets one of `preferred_padding` bytes.
// Every other block and the frames are left as they are.
std::expected<Splices, TagError> write_comments(ByteSource& content, const GenericTag& tag,
                                                const WriteSettings& settings);

}  // namespace audio::containers::flac
