// Monkey's Audio: not read yet.
#include "rows.h"

namespace audio::containers {

namespace {
constexpr TagPlacement kTags[] = {{TagFormat::APE, write_not_supported}, {TagFormat::ID3v1, write_not_supported}, {TagFormat::ID3v2, write_not_supported}};
}  // namespace

const Container kMonkeysAudioContainer = {AudioFormat::APE, "Ape", TagFormat::APE, kTags, parse_not_read_yet};

}  // namespace audio::containers
