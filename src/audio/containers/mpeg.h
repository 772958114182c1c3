// MPEG audio (MPEG-1, 2 and 2.5, layers I to III): an optional leading ID3v2
// tag, the frames, and trailing APE and ID3v1 tags.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "../byte_source.h"
#include "../parsed_audio.h"
#include "../tag_error.h"

namespace audio::containers {

// Whether the four bytes are a plausible MPEG audio frame header: sync,
// a defined version and layer, a bitrate index other than 15 and a defined
// sample rate.
bool is_mpeg_frame_header(std::span<const std::uint8_t> four);

// The length of the frame that a plausible header starts, padding included;
// for a free-format frame, whose header states no bitrate, the header's 4
// bytes.
std::uint64_t mpeg_frame_length(std::span<const std::uint8_t> four);

// Whether `next` can be the frame header right behind the frame that the
// plausible header `first` begins: plausible too, of the same version,
// layer and sample rate. Behind a free-format frame, whose length its
// header does not state, anything may follow.
bool mpeg_frame_follows(std::span<const std::uint8_t> first, std::span<const std::uint8_t> next);

// The tags in the order ID3v2, ID3v1, APE.
std::expected<ParsedAudio, ParseError> parse_mpeg(ByteSource& source);

}  // namespace audio::containers
