// MP4: not read yet.
#include "rows.h"

namespace audio::containers {

namespace {
constexpr TagPlacement kTags[] = {{TagFormat::MP4ItemList, write_not_supported}};
}  // namespace

const Container kMp4Container = {AudioFormat::MP4, "Mp4", TagFormat::MP4ItemList, kTags, parse_not_read_yet};

}  // namespace audio::containers
