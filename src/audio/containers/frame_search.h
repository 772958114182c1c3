// The search for the first audio frame behind the leading tags of a
// frame-based stream.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "../byte_source.h"

namespace audio::containers {

using HeaderTest = bool (*)(std::span<const std::uint8_t>);

// The offset of the first position in [from, from + junk allowance] where
// `is_header` accepts the `header_size` bytes found there, or nullopt.
std::expected<std::optional<std::uint64_t>, IoError> find_first_frame(ByteSource& source,
                                                                      std::uint64_t from,
                                                                      std::size_t header_size,
                                                                      HeaderTest is_header);

}  // namespace audio::containers
