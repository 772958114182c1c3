#include "tag_conversion.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "../audio/sniff.h"

namespace tags {
namespace {

using audio::GenericKey;
using audio::GenericTag;
using audio::PictureMime;
using audio::TagEntry;

const TagEntry* first_entry(const GenericTag& tag, GenericKey key) {
  auto it = std::ranges::find_if(tag.entries, [key](const TagEntry& e) { return e.key.is(key); });
  return it == tag.entries.end() ? nullptr : &*it;
}

// One code point of UTF-8 text and the bytes it takes. A byte that does not
// start a well-formed sequence stands for itself: it is never white space,
// so malformed text is left as it is rather than cut in the middle.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

constexpr char32_t kNotACodePoint = 0xFFFFFFFF;

CodePoint decode_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {kNotACodePoint, 1};
  }
  if (length > s.size() - at) return {kNotACodePoint, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {kNotACodePoint, 1};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

// Where the text starts after its leading white space.
std::size_t skip_leading_white_space(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const CodePoint cp = decode_at(s, at);
    if (!is_unicode_white_space(cp.value)) break;
    at += cp.length;
  }
  return at;
}

std::string trim_white_space(std::string_view s) {
  const std::size_t begin = skip_leading_white_space(s);
  // Walk forward so that the end is found on code point boundaries; the
  // end is just after the last code point that is not white space.
  std::size_t end = begin;
  for (std::size_t at = begin; at < s.size();) {
    const CodePoint cp = decode_at(s, at);
    at += cp.length;
    if (!is_unicode_white_space(cp.value)) end = at;
  }
  return std::string(s.substr(begin, end - begin));
}

std::optional<std::uint32_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<Position> position_of(const GenericTag& tag, GenericKey no_key, GenericKey of_key) {
  Position position{entry_as_number(tag, no_key), entry_as_number(tag, of_key)};
  if (!position.no && !position.of) return std::nullopt;
  return position;
}

Image image_from_picture(const audio::TagPicture& picture) {
  return Image{
      .data = picture.data,
      .pic_type = image_type_from_role(picture.role),
      .mime_type = mime_text(picture.mime),
      .description = picture.description,
  };
}

TagEntry text_entry(GenericKey key, std::string text) {
  return TagEntry{.key = audio::TagKey(key), .value = std::move(text), .language = "XXX", .description = {}};
}

void put_number(GenericTag& tag, GenericKey key, const std::optional<std::uint32_t>& value) {
  if (value) audio::put_text_entry(tag, key, std::to_string(*value));
}

// Every image as a picture of its own kind, front covers first; the bytes
// are not looked at, so an image without a MIME type is stored without one.
void replace_all_pictures(GenericTag& tag, const std::vector<Image>& images) {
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
  if (auto sniffed = audio::sniff_content_type(image.data)) {
    cover.mime = parse_picture_mime(std::string(*sniffed));
  } else if (image.mime_type) {
    cover.mime = parse_picture_mime(*image.mime_type);
  } else {
    cover.mime = PictureMime{.kind = PictureMime::Kind::JPEG, .other = {}};
  }
  cover.description = image.description;
  cover.data = image.data;

  std::erase_if(tag.pictures,
                [](const audio::TagPicture& p) { return p.role == audio::kRoleFrontCover; });
  tag.pictures.insert(tag.pictures.begin(), std::move(cover));
}

}  // namespace

// ----- Reading direction -----

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::vector<std::string> split_values(const GenericTag& tag, GenericKey key) {
  std::vector<std::string> values;
  for (const TagEntry& entry : tag.entries) {
    if (!entry.key.is(key)) continue;
    const std::string* text = entry.text();
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    while (true) {
      const std::size_t comma = rest.find(',');
      values.push_back(trim_white_space(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return values;
}

std::optional<std::string> first_text_entry(const GenericTag& tag, GenericKey key) {
  const TagEntry* entry = first_entry(tag, key);
  if (entry == nullptr || entry->text() == nullptr) return std::nullopt;
  return *entry->text();
}

std::optional<std::uint32_t> entry_as_number(const GenericTag& tag, GenericKey key) {
  const TagEntry* entry = first_entry(tag, key);
  if (entry == nullptr || entry->text() == nullptr) return std::nullopt;
  return parse_unsigned(*entry->text());
}

std::optional<std::uint32_t> tag_year(const GenericTag& tag) {
  const std::string* text = nullptr;
  if (const TagEntry* year = first_entry(tag, GenericKey::YearKey); year && year->text()) {
    text = year->text();
  } else if (const TagEntry* date = first_entry(tag, GenericKey::DateKey); date && date->text()) {
    text = date->text();
  } else {
    return std::nullopt;
  }
  std::string_view s(*text);
  s.remove_prefix(skip_leading_white_space(s));
  if (s.size() < 4) return std::nullopt;
  std::uint32_t year = 0;
  for (char c : s.substr(0, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return year;
}

ApiAudioImageType image_type_from_role(audio::PictureRole role) {
  if (role == 0 || role > 20) return ApiAudioImageType::Other;
  return static_cast<ApiAudioImageType>(role - 1);
}

std::optional<std::string> mime_text(const std::optional<PictureMime>& mime) {
  if (!mime) return std::nullopt;
  switch (mime->kind) {
    case PictureMime::Kind::PNG: return "image/png";
    case PictureMime::Kind::JPEG: return "image/jpeg";
    case PictureMime::Kind::TIFF: return "image/tiff";
    case PictureMime::Kind::BMP: return "image/bmp";
    case PictureMime::Kind::GIF: return "image/gif";
    case PictureMime::Kind::Other: return mime->other;
  }
  return mime->other;
}

void sort_cover_front_first(std::vector<Image>& images) {
  std::ranges::stable_partition(
      images, [](const Image& image) { return image.pic_type == ApiAudioImageType::CoverFront; });
}

AudioTags audio_tags_from_tag(const GenericTag& tag) {
  AudioTags record;
  record.artists = split_values(tag, GenericKey::ArtistsKey);
  record.album_artists = split_values(tag, GenericKey::AlbumArtistsKey);

  std::vector<Image> images;
  images.reserve(tag.pictures.size());
  for (const audio::TagPicture& picture : tag.pictures) images.push_back(image_from_picture(picture));
  sort_cover_front_first(images);
  if (!images.empty() && images.front().pic_type == ApiAudioImageType::CoverFront) {
    record.image = images.front();
  }

  record.title = first_text_entry(tag, GenericKey::TitleKey);
  record.album = first_text_entry(tag, GenericKey::AlbumKey);
  record.year = tag_year(tag);
  record.genre = first_text_entry(tag, GenericKey::GenreKey);
  record.track = position_of(tag, GenericKey::TrackNoKey, GenericKey::TrackOfKey);
  record.comment = first_text_entry(tag, GenericKey::CommentKey);
  record.disc = position_of(tag, GenericKey::DiscNoKey, GenericKey::DiscOfKey);
  if (!images.empty()) record.all_images = std::move(images);
  return record;
}

// ----- Writing direction -----

std::string join_values(const std::vector<std::string>& values) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += values[i];
  }
  return joined;
}

audio::PictureRole role_from_image_type(ApiAudioImageType type) {
  if (type == ApiAudioImageType::Other) return audio::kRoleOther;
  return static_cast<audio::PictureRole>(static_cast<std::uint8_t>(type) + 1);
}

PictureMime parse_picture_mime(const std::string& text) {
  using Kind = PictureMime::Kind;
  static constexpr std::pair<std::string_view, Kind> kKnown[] = {
      {"image/png", Kind::PNG},   {"image/jpeg", Kind::JPEG}, {"image/jpg", Kind::JPEG},
      {"image/tiff", Kind::TIFF}, {"image/bmp", Kind::BMP},   {"image/gif", Kind::GIF},
  };
  for (const auto& [name, kind] : kKnown) {
    if (audio::ascii_iequals(text, name)) return PictureMime{.kind = kind, .other = {}};
  }
  return PictureMime{.kind = Kind::Other, .other = text};
}

void apply_audio_tags(const AudioTags& record, GenericTag& tag) {
  if (record.title) audio::put_text_entry(tag, GenericKey::TitleKey, *record.title);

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

  if (record.all_images) {
    replace_all_pictures(tag, *record.all_images);
  } else if (record.image) {
    replace_front_cover(tag, *record.image);
  }
}

}  // namespace tags
