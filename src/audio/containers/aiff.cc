// AIFF and AIFC: not read yet.
#include "rows.h"

namespace audio::containers {

namespace {
constexpr TagPlacement kTags[] = {{TagFormat::ID3v2, write_not_supported}, {TagFormat::AIFFText, write_not_supported}};
}  // namespace

const Container kAiffContainer = {AudioFormat::AIFF, "Aiff", TagFormat::ID3v2, kTags, parse_not_read_yet};

}  // namespace audio::containers
