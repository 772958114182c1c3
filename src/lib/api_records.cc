// The moves between the operations' tag record and the record that crosses
// to JavaScript. Picture bytes go out moved into owned handles and come in
// copied from the caller's Buffers, whose references are given up at once.
#include "api_records.h"

#include <utility>

namespace binding {
namespace {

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

template <typename To, typename From>
std::optional<To> move_position(const std::optional<From>& position) {
  if (!position) return std::nullopt;
  return To{position->no, position->of};
}

// Both records have the same fields under the same names; they differ only
// in how a picture holds its bytes, which `image` converts: `image` first,
// then each of `allImages` in order.
template <typename To, typename From, typename ConvertImage>
To move_fields(From from, ConvertImage image) {
  To to;
  to.title = std::move(from.title);
  to.artists = std::move(from.artists);
  to.album = std::move(from.album);
  to.year = from.year;
  to.genre = std::move(from.genre);
  to.track = move_position<typename decltype(to.track)::value_type>(from.track);
  to.album_artists = std::move(from.album_artists);
  to.comment = std::move(from.comment);
  to.disc = move_position<typename decltype(to.disc)::value_type>(from.disc);
  if (from.image) to.image = image(std::move(*from.image));
  if (from.all_images) {
    auto& images = to.all_images.emplace();
    images.reserve(from.all_images->size());
    for (auto& each : *from.all_images) images.push_back(image(std::move(each)));
  }
  return to;
}

}  // namespace

ApiAudioTags audio_tags_to_api(tags::AudioTags tags) {
  return move_fields<ApiAudioTags>(std::move(tags), image_to_api);
}

tags::AudioTags audio_tags_from_api(ApiAudioTags api) {
  return move_fields<tags::AudioTags>(std::move(api), image_from_api);
}

}  // namespace binding
