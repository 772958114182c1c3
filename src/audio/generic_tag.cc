/*
 * Translates between format-specific field names and generic keys, and edits the entries of a
 * GenericTag by those keys. One table serves both directions: field_for_key reads a column to find
 * the name to write, and key_for_field searches the same column for a name that was read, then
 * falls back to names that are accepted but not written. The entry operations ask has_field_for
 * first, so a generic key without a field in the tag's format is not added.
 */
#include "generic_tag.h"

#include <algorithm>
#include <array>
#include <utility>

namespace audio {

namespace {

// The TagFormat value is the index into `names`, so a new tag format needs a column here at its
// enum position, in every row.
struct KeyRow {
  GenericKey key;
  // Writing names, one per TagFormat in enum order; empty where the format
  // has no field for the key.
  std::array<std::string_view, 7> names;
};

// Columns: APE, ID3v1, ID3v2, MP4ItemList, VorbisComment, RIFFInfo, AIFFText.
// ID3v1 and AIFF text have fixed fields rather than names; their columns name
// the field of the layout so that has_field_for answers for them too.
constexpr std::array<KeyRow, 13> kKeyTable = {{
    {GenericKey::TitleKey, {"Title", "title", "TIT2", "\xC2\xA9nam", "TITLE", "INAM", "NAME"}},
    {GenericKey::ArtistKey, {"Artist", "artist", "TPE1", "\xC2\xA9" "ART", "ARTIST", "IART", "AUTH"}},
    {GenericKey::ArtistsKey, {"Artists", "", "ARTISTS", "ARTISTS", "ARTISTS", "", ""}},
    {GenericKey::AlbumKey, {"Album", "album", "TALB", "\xC2\xA9" "alb", "ALBUM", "IPRD", ""}},
    {GenericKey::AlbumArtistsKey, {"Album Artist", "", "TPE2", "aART", "ALBUMARTIST", "", ""}},
    {GenericKey::YearKey, {"Year", "year", "", "", "YEAR", "", ""}},
    {GenericKey::DateKey, {"", "", "TDRC", "\xC2\xA9" "day", "DATE", "ICRD", ""}},
    {GenericKey::GenreKey, {"Genre", "genre", "TCON", "\xC2\xA9gen", "GENRE", "IGNR", ""}},
    {GenericKey::TrackNoKey, {"Track", "track", "TRCK", "trkn", "TRACKNUMBER", "IPRT", ""}},
    {GenericKey::TrackOfKey, {"Track", "", "TRCK", "trkn", "TRACKTOTAL", "IFRM", ""}},
    {GenericKey::DiscNoKey, {"Disc", "", "TPOS", "disk", "DISCNUMBER", "", ""}},
    {GenericKey::DiscOfKey, {"Disc", "", "TPOS", "disk", "DISCTOTAL", "", ""}},
    {GenericKey::CommentKey, {"Comment", "comment", "COMM", "\xC2\xA9" "cmt", "COMMENT", "ICMT", "ANNO"}},
}};

// Consulted only after the key table found nothing. Reading RIFF "ITRK" gives TrackNoKey, for
// instance, which field_for_key writes as "IPRT".
struct AltName {
  TagFormat format;
  std::string_view name;
  GenericKey key;
};

// Names that are read as a key but never written.
constexpr std::array<AltName, 6> kReadingAlternatives = {{
    {TagFormat::APE, "ALBUMARTIST", GenericKey::AlbumArtistsKey},
    {TagFormat::VorbisComment, "TOTALTRACKS", GenericKey::TrackOfKey},
    {TagFormat::VorbisComment, "TOTALDISCS", GenericKey::DiscOfKey},
    {TagFormat::RIFFInfo, "ITRK", GenericKey::TrackNoKey},
    {TagFormat::AIFFText, "COMT", GenericKey::CommentKey},
    {TagFormat::MP4ItemList, "----:com.apple.iTunes:ARTISTS", GenericKey::ArtistsKey},
}};

bool is_pair_key(GenericKey key) {
  return key == GenericKey::TrackNoKey || key == GenericKey::TrackOfKey ||
         key == GenericKey::DiscNoKey || key == GenericKey::DiscOfKey;
}

// The formats whose table rows give a number and its total the same field name, so that the name
// alone cannot tell which half is meant.
bool pair_fields_in(TagFormat format) {
  return format == TagFormat::ID3v2 || format == TagFormat::APE ||
         format == TagFormat::MP4ItemList;
}

// Leaves bytes outside A to Z alone, independent of the locale, so the 0xC2 0xA9 bytes in MP4
// names must match exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// "+07" gives 7; "", "+", "++1" and "3/12" give nullopt.
std::optional<std::uint32_t> parse_entry_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    // "4294967296" exceeds the limit at its last digit and is refused.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// "image/jpg" and "image/jpeg" both become JPEG, so picture_mime_text gives "image/jpeg" for
// either. Unknown text keeps its spelling, letter case included.
PictureMime picture_mime_from_text(std::string_view text) {
  using Kind = PictureMime::Kind;
  static constexpr std::pair<std::string_view, Kind> kKnown[] = {
      {"image/png", Kind::PNG},   {"image/jpeg", Kind::JPEG}, {"image/jpg", Kind::JPEG},
      {"image/tiff", Kind::TIFF}, {"image/bmp", Kind::BMP},   {"image/gif", Kind::GIF},
  };
  for (const auto& [name, kind] : kKnown) {
    if (ascii_iequals(text, name)) return PictureMime{kind, {}};
  }
  return PictureMime{Kind::Other, std::string(text)};
}

// For Kind::Other the view points into `mime.other`, so `mime` must outlive it; the other names
// are literals.
std::string_view picture_mime_text(const PictureMime& mime) {
  switch (mime.kind) {
    case PictureMime::Kind::PNG: return "image/png";
    case PictureMime::Kind::JPEG: return "image/jpeg";
    case PictureMime::Kind::TIFF: return "image/tiff";
    case PictureMime::Kind::BMP: return "image/bmp";
    case PictureMime::Kind::GIF: return "image/gif";
    case PictureMime::Kind::Other: return mime.other;
  }
  return mime.other;
}

// The view refers to static table text and stays valid. An empty column becomes nullopt: YearKey
// has no ID3v2 name, while DateKey gives "TDRC".
std::optional<std::string_view> field_for_key(TagFormat format, GenericKey key) {
  for (const KeyRow& row : kKeyTable) {
    if (row.key == key) {
      std::string_view name = row.names[static_cast<std::size_t>(format)];
      if (name.empty()) return std::nullopt;
      return name;
    }
  }
  return std::nullopt;
}

std::optional<GenericKey> key_for_field(TagFormat format, std::string_view name) {
  bool pairs = pair_fields_in(format);
  for (const KeyRow& row : kKeyTable) {
    // Without this, APE "Track" would match the TrackNoKey row, and a text such as "3/12" would
    // end up whole under the number.
    if (pairs && is_pair_key(row.key)) continue;  // split by the format's reader
    std::string_view field = row.names[static_cast<std::size_t>(format)];
    if (!field.empty() && ascii_iequals(field, name)) return row.key;
  }
  for (const AltName& alt : kReadingAlternatives) {
    if (alt.format == format && ascii_iequals(alt.name, name)) return alt.key;
  }
  return std::nullopt;
}

bool has_field_for(TagFormat format, GenericKey key) {
  return field_for_key(format, key).has_value();
}

// Removes every entry with an equal key; a free key "Title" does not equal TitleKey. `key` must
// not refer into `tag.entries`, since erase_if moves entries while it still compares against it.
void remove_entries(GenericTag& tag, const TagKey& key) {
  std::erase_if(tag.entries, [&](const TagEntry& e) { return e.key == key; });
}

// The removal comes before the field check, so an existing entry of the key goes even when the
// format cannot hold the new one. The new entry lands at the end, and an empty text is stored like
// any other.
void put_text_entry(GenericTag& tag, GenericKey key, std::string text) {
  remove_entries(tag, key);
  if (!has_field_for(tag.format, key)) return;
  tag.entries.push_back(TagEntry{key, std::move(text), "XXX", {}});
}

// Does not replace: entries of the same key stay side by side, which allows several values. Free
// keys pass unchecked, and a generic key without a field is dropped silently.
void append_entry(GenericTag& tag, TagEntry entry) {
  if (entry.key.is_generic() &&
      !has_field_for(tag.format, std::get<GenericKey>(entry.key.value))) {
    return;
  }
  tag.entries.push_back(std::move(entry));
}

// Neither the tag's format nor an existing picture of the same role is checked.
void append_picture(GenericTag& tag, TagPicture picture) {
  tag.pictures.push_back(std::move(picture));
}

}  // namespace audio
