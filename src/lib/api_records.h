// The records exchanged with JavaScript: ApiAudioTags, ApiImage, ApiPosition.
// Pictures hold their bytes as BufferHandles: borrowed from the caller's
// Buffers on the way in, owned on the way out.
//
// The two ways differ in their texts too. A record read from JavaScript
// holds them as UTF-8 (ApiAudioTags); a record on its way to JavaScript
// holds them made ready for their strings on the worker (ReadyTags, with
// JsText), so that the JavaScript thread only makes the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../util/audio_tags.h"
#include "buffer_handle.h"
#include "js_text.h"

namespace binding {

using tags::ApiAudioImageType;

struct ApiPosition {
  std::optional<std::uint32_t> no;
  std::optional<std::uint32_t> of;
};

template <typename Text>
struct ApiImageOf {
  BufferHandle data;
  ApiAudioImageType pic_type = ApiAudioImageType::Other;
  std::optional<Text> mime_type;
  std::optional<Text> description;
};

template <typename Text>
struct ApiAudioTagsOf {
  std::optional<Text> title;
  std::optional<std::vector<Text>> artists;
  std::optional<Text> album;
  std::optional<std::uint32_t> year;
  std::optional<Text> genre;
  std::optional<ApiPosition> track;
  std::optional<std::vector<Text>> album_artists;
  std::optional<Text> comment;
  std::optional<ApiPosition> disc;
  std::optional<ApiImageOf<Text>> image;
  std::optional<std::vector<ApiImageOf<Text>>> all_images;
};

// As read from JavaScript.
using ApiImage = ApiImageOf<std::string>;
using ApiAudioTags = ApiAudioTagsOf<std::string>;
// As given to JavaScript.
using ReadyImage = ApiImageOf<JsText>;
using ReadyTags = ApiAudioTagsOf<JsText>;

// Moves the record's fields, on the worker: texts are made ready for
// JavaScript, picture bytes become owned BufferHandles.
ReadyTags audio_tags_to_api(tags::AudioTags tags);
// Moves the fields; picture bytes are copied and their Buffers released.
tags::AudioTags audio_tags_from_api(ApiAudioTags api);

}  // namespace binding
