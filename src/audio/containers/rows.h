// The rows of the container table, one per AudioFormat; each is defined
// in its container's file, and engine.cc puts them in order.
#pragma once

#include "../container.h"

namespace audio::containers {

extern const Container kAacContainer;
extern const Container kAiffContainer;
extern const Container kMonkeysAudioContainer;
extern const Container kFlacContainer;
extern const Container kMpegContainer;
extern const Container kMp4Container;
extern const Container kMusepackContainer;
extern const Container kOpusContainer;
extern const Container kOggVorbisContainer;
extern const Container kSpeexContainer;
extern const Container kWavContainer;
extern const Container kWavPackContainer;

// The parse and the writer of a row whose container is not read yet.
std::expected<ParsedAudio, ParseError> parse_not_read_yet(ByteSource& source);
std::expected<Splices, TagError> write_not_supported(ByteSource& content, const GenericTag& tag,
                                                     const WriteSettings& settings);

}  // namespace audio::containers
