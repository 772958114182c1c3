// The moves between the operations' tag record and the record that crosses
// to JavaScript. Picture bytes go out moved into owned handles and come in
// copied from the caller's Buffers, whose references are given up at once.
#include "api_records.h"

#include <utility>

namespace binding {
namespace {

std::optional<ApiPosition> position_to_api(std::optional<tags::Position> position) {
  if (!position) return std::nullopt;
  return ApiPosition{position->no, position->of};
}

std::optional<tags::Position> position_from_api(std::optional<ApiPosition> position) {
  if (!position) return std::nullopt;
  return tags::Position{position->no, position->of};
}

ApiImage image_to_api(tags::Image image) {
  return ApiImage{BufferHandle(std::move(image.data)), image.pic_type,
                  std::move(image.mime_type), std::move(image.description)};
}

tags::Image image_from_api(ApiImage image) {
  tags::Image result;
  result.data = image.data.copy_bytes();
  release_buffer(image.data);
  result.pic_type = image.pic_type;
  result.mime_type = std::move(image.mime_type);
  result.description = std::move(image.description);
  return result;
}

}  // namespace

ApiAudioTags audio_tags_to_api(tags::AudioTags tags) {
  ApiAudioTags api;
  api.title = std::move(tags.title);
  api.artists = std::move(tags.artists);
  api.album = std::move(tags.album);
  api.year = tags.year;
  api.genre = std::move(tags.genre);
  api.track = position_to_api(tags.track);
  api.album_artists = std::move(tags.album_artists);
  api.comment = std::move(tags.comment);
  api.disc = position_to_api(tags.disc);
  if (tags.image) api.image = image_to_api(std::move(*tags.image));
  if (tags.all_images) {
    std::vector<ApiImage> images;
    images.reserve(tags.all_images->size());
    for (auto& image : *tags.all_images) images.push_back(image_to_api(std::move(image)));
    api.all_images = std::move(images);
  }
  return api;
}

tags::AudioTags audio_tags_from_api(ApiAudioTags api) {
  tags::AudioTags tags;
  tags.title = std::move(api.title);
  tags.artists = std::move(api.artists);
  tags.album = std::move(api.album);
  tags.year = api.year;
  tags.genre = std::move(api.genre);
  tags.track = position_from_api(api.track);
  tags.album_artists = std::move(api.album_artists);
  tags.comment = std::move(api.comment);
  tags.disc = position_from_api(api.disc);
  if (api.image) tags.image = image_from_api(std::move(*api.image));
  if (api.all_images) {
    std::vector<tags::Image> images;
    images.reserve(api.all_images->size());
    for (auto& image : *api.all_images) images.push_back(image_from_api(std::move(image)));
    tags.all_images = std::move(images);
  }
  return tags;
}

}  // namespace binding
