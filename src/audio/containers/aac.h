// AAC in ADTS framing: an optional leading ID3v2 tag, the ADTS frames, and
// a trailing ID3v1 block.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "../byte_source.h"
#include "../parsed_audio.h"
#include "../tag_error.h"

namespace audio::containers {

// Whether the bytes (at least 7) start a plausible ADTS header: sync, layer
// 0, a defined sampling-frequency index and a frame length that can hold
// the header.
bool is_adts_header(std::span<const std::uint8_t> seven);

// The frame length that a plausible ADTS header states, header included.
std::uint64_t adts_frame_length(std::span<const std::uint8_t> seven);

// Whether `next` can be the ADTS header right behind the frame that the
// plausible header `first` begins: plausible too, of the same MPEG
// version, profile and sampling frequency.
bool adts_frame_follows(std::span<const std::uint8_t> first, std::span<const std::uint8_t> next);

// The tags in the order ID3v2, ID3v1.
std::expected<ParsedAudio, ParseError> parse_aac(ByteSource& source);

}  // namespace audio::containers
