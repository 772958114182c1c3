// The result of parsing one file or byte string: its format and the tags
// found in it, at most one per tag format, in the container's order.
#pragma once

#include <vector>

#include "formats.h"
#include "generic_tag.h"

namespace audio {

struct ParsedAudio {
  AudioFormat format;
  std::vector<GenericTag> tags;
};

// The first tag of `format`, or nullptr.
GenericTag* find_tag(ParsedAudio& parsed, TagFormat format);
const GenericTag* find_tag(const ParsedAudio& parsed, TagFormat format);

}  // namespace audio
