// WAV: not read yet.
#include "rows.h"

namespace audio::containers {

namespace {
constexpr TagPlacement kTags[] = {{TagFormat::ID3v2, write_not_supported}, {TagFormat::RIFFInfo, write_not_supported}};
}  // namespace

const Container kWavContainer = {AudioFormat::WAV, "Wav", TagFormat::ID3v2, kTags, parse_not_read_yet};

}  // namespace audio::containers
