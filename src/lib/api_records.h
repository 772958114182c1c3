// The records exchanged with JavaScript: ApiAudioTags, ApiImage, ApiPosition.
// Pictures hold their bytes as BufferHandles: borrowed from the caller's
// Buffers on the way in, owned on the way out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../util/audio_tags.h"
#include "buffer_handle.h"

namespace binding {

using tags::ApiAudioImageType;

struct ApiPosition {
  std::optional<std::uint32_t> no;
  std::optional<std::uint32_t> of;
};

struct ApiImage {
  BufferHandle data;
  ApiAudioImageType pic_type = ApiAudioImageType::Other;
  std::optional<std::string> mime_type;
  std::optional<std::string> description;
};

struct ApiAudioTags {
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> artists;
  std::optional<std::string> album;
  std::optional<std::uint32_t> year;
  std::optional<std::string> genre;
  std::optional<ApiPosition> track;
  std::optional<std::vector<std::string>> album_artists;
  std::optional<std::string> comment;
  std::optional<ApiPosition> disc;
  std::optional<ApiImage> image;
  std::optional<std::vector<ApiImage>> all_images;
};

// Moves the record's fields; picture bytes become owned BufferHandles.
ApiAudioTags audio_tags_to_api(tags::AudioTags tags);
// Moves the fields; picture bytes are copied and their Buffers released.
tags::AudioTags audio_tags_from_api(ApiAudioTags api);

}  // namespace binding
