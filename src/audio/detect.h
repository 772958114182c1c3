// Detection of the audio format from the leading bytes of a source.
//
// The signature rule looks at the first 36 bytes; a leading ID3v2 tag is
// skipped and 4 bytes behind it decide APE, Musepack or FLAC; otherwise a
// search for an MPEG/ADTS frame sync over at most 1024 bytes decides MPEG or
// AAC. The source is left where it was found.
#pragma once

#include <expected>
#include <optional>

#include "byte_source.h"
#include "formats.h"

namespace audio {

std::expected<std::optional<AudioFormat>, IoError> detect_audio_format(ByteSource& source);

}  // namespace audio
