// The read, write, clear and cover cores that the ten operations run. Each
// returns its value or a failure text, the whole text that the caller sees.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "../audio/byte_source.h"
#include "audio_tags.h"
#include "file_replace.h"

namespace tags {

using Bytes = std::vector<std::uint8_t>;
using Failure = std::string;

template <typename T>
using Result = std::expected<T, Failure>;

// ----- Reading -----
Result<AudioTags> read_primary_tags(audio::ByteSource& source);
Result<AudioTags> read_tags_from_path(const std::string& path);
Result<AudioTags> read_tags_from_bytes(Bytes bytes);

// The cores that change a file wait for the turn that their path took (see
// ChangeTurn) before they touch it; the forms that take a plain path take
// their turn when they are called.

// ----- Writing -----
Result<void> write_tags_at_path(PathInTurn target, const AudioTags& record);
Result<void> write_tags_at_path(const std::string& path, const AudioTags& record);
Result<Bytes> write_tags_into_bytes(Bytes bytes, const AudioTags& record);

// ----- Clearing -----
Result<void> clear_tags_at_path(PathInTurn target);
Result<void> clear_tags_at_path(const std::string& path);
Result<Bytes> clear_tags_in_bytes(Bytes bytes);

// ----- Cover -----
Result<std::optional<Bytes>> read_cover_from_bytes(Bytes bytes);
Result<std::optional<Bytes>> read_cover_from_path(const std::string& path);
Result<Bytes> write_cover_into_bytes(Bytes audio, Bytes picture);
Result<void> write_cover_at_path(PathInTurn target, Bytes picture);
Result<void> write_cover_at_path(const std::string& path, Bytes picture);

}  // namespace tags
