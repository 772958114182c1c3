// Detection of the audio format from the leading bytes of a source.
//
// The signature rule looks at the first 36 bytes; leading ID3v2 tags are
// skipped (where they end is the rule of containers/tag_blocks.h, which the
// parse and the writers follow too) and 4 bytes behind them decide APE,
// Musepack or FLAC; otherwise a search for an MPEG/ADTS frame sync over at
// most 1024 bytes decides MPEG or AAC. The source is left where it was
// found.
#pragma once

#include <expected>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "byte_source.h"
#include "formats.h"

namespace audio {

std::expected<std::optional<AudioFormat>, IoError> detect_audio_format(ByteSource& source);

// How many bytes the signature rule looks at.
inline constexpr std::size_t kSignatureBytes = 36;

// The format that the signature rule alone gives a content that begins
// with `head` (its first kSignatureBytes bytes, fewer where it is shorter):
// nullopt where the rule gives none, or would look behind an ID3v2 header.
// No frame-sync search.
std::optional<AudioFormat> signature_format(std::span<const std::uint8_t> head);

}  // namespace audio
