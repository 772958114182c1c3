/*
 * Converts between a generic tag, which holds keyed text entries and a list of pictures, and the
 * AudioTags record. Reading goes through record_of, which fills the record field by field from
 * small lookup helpers. Writing goes through apply_audio_tags, which changes the tag in place and
 * leaves alone what the record does not set. The two directions mirror each other: split_values
 * undoes join_values, and image_type_from_role undoes role_from_image_type. Reading from an rvalue
 * tag, or with take_front_cover, moves picture bytes out of the tag, so read nothing from its
 * pictures afterwards.
 */
#include "tag_conversion.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "../audio/bytes.h"
#include "../audio/sniff.h"
#include "../audio/text_encoding.h"

namespace tags {
namespace {

using audio::GenericKey;
using audio::GenericTag;
using audio::PictureMime;
using audio::TagEntry;

// The pointer refers into tag.entries, so it must not be kept across a change to that vector; null
// means no entry has the key.
const TagEntry* first_entry(const GenericTag& tag, GenericKey key) {
  auto it = std::ranges::find_if(tag.entries, [key](const TagEntry& e) { return e.key.is(key); });
  return it == tag.entries.end() ? nullptr : &*it;
}

// One half is enough for a position: a tag with a number but no total gives a position with `of`
// unset. With neither there is no position at all.
std::optional<Position> position_of(const GenericTag& tag, GenericKey no_key, GenericKey of_key) {
  Position position{entry_as_number(tag, no_key), entry_as_number(tag, of_key)};
  if (!position.no && !position.of) return std::nullopt;
  return position;
}

// The picture as an image: its bytes copied from a tag that is kept, moved
// out of one that is not.
template <typename Picture>
Image image_from_picture(Picture& picture) {
  Image image{
      .data = {},
      .pic_type = image_type_from_role(picture.role),
      .mime_type = mime_text(picture.mime),
      .description = picture.description,
  };
  // Constness of the deduced type picks the branch, so a const tag is left intact. In the other
  // branch the picture stays in the tag with its role, MIME type and description, but without its
  // bytes.
  if constexpr (std::is_const_v<Picture>) {
    image.data = picture.data;
  } else {
    image.data = std::move(picture.data);
  }
  return image;
}

TagEntry text_entry(GenericKey key, std::string text) {
  return TagEntry{.key = audio::TagKey(key), .value = std::move(text), .language = "XXX", .description = {}};
}

// An absent value leaves the tag's entry as it was, so a position with only `no` set keeps the
// stored total.
void put_number(GenericTag& tag, GenericKey key, const std::optional<std::uint32_t>& value) {
  if (value) audio::put_text_entry(tag, key, std::to_string(*value));
}

// Every image as a picture of its own kind, front covers first; the bytes
// are not looked at, so an image without a MIME type is stored without one.
void replace_all_pictures(GenericTag& tag, const std::vector<Image>& images) {
  // Sorting and moving need a list of their own, because the caller's images are const. An empty
  // list still reaches the clear below and so removes every picture.
  std::vector<Image> ordered = images;
  sort_cover_front_first(ordered);
  tag.pictures.clear();
  for (Image& image : ordered) {
    audio::TagPicture picture;
    picture.role = role_from_image_type(image.pic_type);
    if (image.mime_type) picture.mime = parse_picture_mime(*image.mime_type);
    picture.description = std::move(image.description);
    picture.data = std::move(image.data);
    audio::append_picture(tag, std::move(picture));
  }
}

// The image becomes the one front cover, ahead of every other picture. Its
// bytes decide its MIME type when they are recognisable, since callers often
// pass a type that does not match what they send.
void replace_front_cover(GenericTag& tag, const Image& image) {
  audio::TagPicture cover;
  cover.role = audio::kRoleFrontCover;
  // The type comes from the bytes first, then from the caller, and is JPEG when neither gives one.
  if (auto sniffed = audio::sniff_content_type(image.data)) {
    cover.mime = parse_picture_mime(std::string(*sniffed));
  } else if (image.mime_type) {
    cover.mime = parse_picture_mime(*image.mime_type);
  } else {
    cover.mime = PictureMime{.kind = PictureMime::Kind::JPEG, .other = {}};
  }
  cover.description = image.description;
  cover.data = image.data;

  // The old front covers must go before the insert; the other way round, the new cover would be
  // erased with them. Pictures of other roles keep their order.
  std::erase_if(tag.pictures,
                [](const audio::TagPicture& p) { return p.role == audio::kRoleFrontCover; });
  tag.pictures.insert(tag.pictures.begin(), std::move(cover));
}

}  // namespace

// ----- Reading direction -----

std::vector<std::string> split_values(const GenericTag& tag, GenericKey key) {
  // A key without entries gives an empty list, but an entry without text counts as empty text and
  // adds one empty string. Empty pieces are kept: "A, B,,C" gives "A", "B", "" and "C".
  std::vector<std::string> values;
  for (const TagEntry& entry : tag.entries) {
    if (!entry.key.is(key)) continue;
    const std::string* text = entry.text();
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    while (true) {
      const std::size_t comma = rest.find(',');
      values.emplace_back(audio::trim_unicode_white_space(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return values;
}

// Only the first entry with the key counts: if it has no text the result is empty, even when a
// later one has some.
std::optional<std::string> first_text_entry(const GenericTag& tag, GenericKey key) {
  const TagEntry* entry = first_entry(tag, key);
  if (entry == nullptr || entry->text() == nullptr) return std::nullopt;
  return *entry->text();
}

std::optional<std::uint32_t> entry_as_number(const GenericTag& tag, GenericKey key) {
  const TagEntry* entry = first_entry(tag, key);
  if (entry == nullptr || entry->text() == nullptr) return std::nullopt;
  return audio::parse_entry_number(*entry->text());
}

std::optional<std::uint32_t> tag_year(const GenericTag& tag) {
  const std::string* text = nullptr;
  // The date is consulted only when the first year entry is missing or has no text; a year text
  // that fails to parse below ends in no year.
  if (const TagEntry* year = first_entry(tag, GenericKey::YearKey); year && year->text()) {
    text = year->text();
  } else if (const TagEntry* date = first_entry(tag, GenericKey::DateKey); date && date->text()) {
    text = date->text();
  } else {
    return std::nullopt;
  }
  std::string_view s = audio::trim_leading_unicode_white_space(*text);
  if (s.size() < 4) return std::nullopt;
  std::uint32_t year = 0;
  // Four leading digits are required and the rest is ignored: "2021-05-03" gives 2021, while "99"
  // is too short and "May 2021" fails on its first letter.
  for (char c : s.substr(0, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return year;
}

ApiAudioImageType image_type_from_role(audio::PictureRole role) {
  // Image types are numbered one below the roles, so role 4 becomes type value 3. Role 0 has
  // nothing below it, and it and roles above 20 become Other; a role such as 21 is therefore
  // written back as kRoleOther.
  if (role == 0 || role > 20) return ApiAudioImageType::Other;
  return static_cast<ApiAudioImageType>(role - 1);
}

std::optional<std::string> mime_text(const std::optional<PictureMime>& mime) {
  if (!mime) return std::nullopt;
  return std::string(audio::picture_mime_text(*mime));
}

// The partition is stable: back, front A, front B becomes front A, front B, back, so the first
// front cover of the tag stays the first.
void sort_cover_front_first(std::vector<Image>& images) {
  std::ranges::stable_partition(
      images, [](const Image& image) { return image.pic_type == ApiAudioImageType::CoverFront; });
}

namespace {

// Tag is deduced as const or non-const, and that carries through the picture loop to decide
// whether image_from_picture copies or moves the bytes.
template <typename Tag>
AudioTags record_of(Tag& tag) {
  AudioTags record;
  record.artists = split_values(tag, GenericKey::ArtistsKey);
  record.album_artists = split_values(tag, GenericKey::AlbumArtistsKey);

  std::vector<Image> images;
  images.reserve(tag.pictures.size());
  for (auto& picture : tag.pictures) images.push_back(image_from_picture(picture));
  sort_cover_front_first(images);
  // After the sort, a front cover can only be missing from first place if there is none. Its bytes
  // are copied because the same image also stays in the list, which is moved into the record
  // further down.
  if (!images.empty() && images.front().pic_type == ApiAudioImageType::CoverFront) {
    const Image& front = images.front();
    record.image = Image{audio::copy_of(front.data), front.pic_type, front.mime_type,
                         front.description};
  }

  record.title = first_text_entry(tag, GenericKey::TitleKey);
  record.album = first_text_entry(tag, GenericKey::AlbumKey);
  record.year = tag_year(tag);
  record.genre = first_text_entry(tag, GenericKey::GenreKey);
  record.track = position_of(tag, GenericKey::TrackNoKey, GenericKey::TrackOfKey);
  record.comment = first_text_entry(tag, GenericKey::CommentKey);
  record.disc = position_of(tag, GenericKey::DiscNoKey, GenericKey::DiscOfKey);
  // Without pictures the field stays unset rather than holding an empty list, which
  // apply_audio_tags would take as an order to delete all pictures.
  if (!images.empty()) record.all_images = std::move(images);
  return record;
}

}  // namespace

AudioTags audio_tags_from_tag(const GenericTag& tag) { return record_of(tag); }

// The named parameter is an lvalue of non-const type, so record_of moves the picture bytes out
// instead of copying them.
AudioTags audio_tags_from_tag(GenericTag&& tag) { return record_of(tag); }

// Picks the same picture as record_of does for its `image`, but without building a record. The
// picture itself remains in the tag, stripped of its bytes.
std::optional<std::vector<std::uint8_t>> take_front_cover(GenericTag& tag) {
  // The image of the record: the first front cover, whatever comes before it.
  for (audio::TagPicture& picture : tag.pictures) {
    if (image_type_from_role(picture.role) == ApiAudioImageType::CoverFront) {
      return std::move(picture.data);
    }
  }
  return std::nullopt;
}

// ----- Writing direction -----

std::string join_values(const std::vector<std::string>& values) {
  // A value that itself contains a comma does not survive the round trip: "Earth, Wind" is read
  // back by split_values as two values.
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += values[i];
  }
  return joined;
}

audio::PictureRole role_from_image_type(ApiAudioImageType type) {
  // Other is handled apart from the shift by one that the remaining types use, matching the
  // special case in image_type_from_role.
  if (type == ApiAudioImageType::Other) return audio::kRoleOther;
  return static_cast<audio::PictureRole>(static_cast<std::uint8_t>(type) + 1);
}

PictureMime parse_picture_mime(const std::string& text) { return audio::picture_mime_from_text(text); }

void apply_audio_tags(const AudioTags& record, GenericTag& tag) {
  if (record.title) audio::put_text_entry(tag, GenericKey::TitleKey, *record.title);

  // Reading a tag without artists yields a set but empty list, so the empty check keeps such a
  // record from wiping entries. For "A" and "B", the single-artist key gets "A" and the list key
  // gets "A, B".
  if (record.artists && !record.artists->empty()) {
    audio::remove_entries(tag, GenericKey::ArtistKey);
    audio::remove_entries(tag, GenericKey::ArtistsKey);
    audio::append_entry(tag, text_entry(GenericKey::ArtistKey, record.artists->front()));
    audio::append_entry(tag, text_entry(GenericKey::ArtistsKey, join_values(*record.artists)));
  }

  if (record.album) audio::put_text_entry(tag, GenericKey::AlbumKey, *record.album);

  if (record.year) {
    // Formats without a YearKey field keep the year in their date field, and
    // the other way round, so both are written and the format keeps what fits.
    const std::string text = std::to_string(*record.year);
    audio::remove_entries(tag, GenericKey::YearKey);
    audio::remove_entries(tag, GenericKey::DateKey);
    audio::put_text_entry(tag, GenericKey::YearKey, text);
    audio::put_text_entry(tag, GenericKey::DateKey, text);
  }

  if (record.genre) audio::put_text_entry(tag, GenericKey::GenreKey, *record.genre);

  if (record.track) {
    put_number(tag, GenericKey::TrackNoKey, record.track->no);
    put_number(tag, GenericKey::TrackOfKey, record.track->of);
  }
  if (record.disc) {
    put_number(tag, GenericKey::DiscNoKey, record.disc->no);
    put_number(tag, GenericKey::DiscOfKey, record.disc->of);
  }

  if (record.album_artists && !record.album_artists->empty()) {
    audio::remove_entries(tag, GenericKey::AlbumArtistsKey);
    audio::append_entry(tag, text_entry(GenericKey::AlbumArtistsKey, join_values(*record.album_artists)));
  }

  if (record.comment) audio::put_text_entry(tag, GenericKey::CommentKey, *record.comment);

  // The full list wins over the single image. A record read from a tag with a front cover has both
  // set, and its list already includes that cover.
  if (record.all_images) {
    replace_all_pictures(tag, *record.all_images);
  } else if (record.image) {
    replace_front_cover(tag, *record.image);
  }
}

}  // namespace tags
