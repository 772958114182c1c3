// Ogg Vorbis, Opus and Speex: not read yet.
#include "rows.h"

namespace audio::containers {

namespace {
constexpr TagPlacement kTags[] = {{TagFormat::VorbisComment, write_not_supported}};
}  // namespace

const Container kOpusContainer = {AudioFormat::Opus, "Opus", TagFormat::VorbisComment, kTags, parse_not_read_yet};
const Container kOggVorbisContainer = {AudioFormat::OggVorbis, "Vorbis", TagFormat::VorbisComment, kTags, parse_not_read_yet};
const Container kSpeexContainer = {AudioFormat::Speex, "Speex", TagFormat::VorbisComment, kTags, parse_not_read_yet};

}  // namespace audio::containers
