// FLAC: not read yet.
#include "rows.h"

namespace audio::containers {

namespace {
constexpr TagPlacement kTags[] = {{TagFormat::VorbisComment, write_not_supported}, {TagFormat::ID3v2, write_not_supported}};
}  // namespace

const Container kFlacContainer = {AudioFormat::FLAC, "Flac", TagFormat::VorbisComment, kTags, parse_not_read_yet};

}  // namespace audio::containers
