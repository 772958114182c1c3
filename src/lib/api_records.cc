// The moves between the operations' tag record and the records that cross
// to and from JavaScript. Picture bytes go out moved into owned handles and
// come in copied from the caller's Buffers, whose references are given up
// at once.
#include "api_records.h"

#include <utility>

namespace binding {
namespace {

std::optional<JsText> ready_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return JsText(std::move(*text));
}

std::optional<std::vector<JsText>> ready_texts(std::optional<std::vector<std::string>> texts) {
  if (!texts) return std::nullopt;
  std::vector<JsText> ready;
  ready.reserve(texts->size());
  for (std::string& text : *texts) ready.emplace_back(std::move(text));
  return ready;
}

ReadyImage image_to_api(tags::Image image) {
  return ReadyImage{BufferHandle(std::move(image.data)), image.pic_type,
                    ready_text(std::move(image.mime_type)),
                    ready_text(std::move(image.description))};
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

// Both records have the same fields under the same names; they differ in
// how a picture holds its bytes, which `image` converts (`image` first,
// then each of `allImages` in order), and in how a text is held, which
// `text` and `texts` convert.
template <typename To, typename From, typename ConvertImage, typename Text, typename Texts>
To move_fields(From from, ConvertImage image, Text text, Texts texts) {
  To to;
  to.title = text(std::move(from.title));
  to.artists = texts(std::move(from.artists));
  to.album = text(std::move(from.album));
  to.year = from.year;
  to.genre = text(std::move(from.genre));
  to.track = move_position<typename decltype(to.track)::value_type>(from.track);
  to.album_artists = texts(std::move(from.album_artists));
  to.comment = text(std::move(from.comment));
  to.disc = move_position<typename decltype(to.disc)::value_type>(from.disc);
  if (from.image) to.image = image(std::move(*from.image));
  if (from.all_images) {
    auto& images = to.all_images.emplace();
    images.reserve(from.all_images->size());
    for (auto& each : *from.all_images) images.push_back(image(std::move(each)));
  }
  return to;
}

template <typename T>
T unchanged(T value) {
  return value;
}

}  // namespace

ReadyTags audio_tags_to_api(tags::AudioTags tags) {
  return move_fields<ReadyTags>(std::move(tags), image_to_api, ready_text, ready_texts);
}

tags::AudioTags audio_tags_from_api(ApiAudioTags api) {
  return move_fields<tags::AudioTags>(std::move(api), image_from_api,
                                      unchanged<std::optional<std::string>>,
                                      unchanged<std::optional<std::vector<std::string>>>);
}

}  // namespace binding
