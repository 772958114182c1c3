// The generic tag: every tag format read into one format-neutral shape.
//
// A GenericTag holds the entries and pictures of one tag (ID3v2, APE, ...).
// Fields that the key table names get a GenericKey; every other field is
// kept under a free key with its value in its original form (text, locator
// or raw bytes), so that a save writes it back and a user who sets the title
// keeps the composer, the lyrics and the ReplayGain values of the file.
// Items that a format keeps but that yield no entry (an encrypted ID3v2
// frame, for example) ride along in `opaque` and are written back verbatim.
//
// Plain values: no thread-safety of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats.h"

namespace audio {

// The fields of the key table, the only ones that the tag record maps.
enum class GenericKey {
  TitleKey, ArtistKey, ArtistsKey, AlbumKey, AlbumArtistsKey, YearKey, DateKey,
  GenreKey, TrackNoKey, TrackOfKey, DiscNoKey, DiscOfKey, CommentKey,
};

// A generic key, or the name of a field that the key table does not name
// (an ID3v2 frame ID such as "TCOM", a TXXX description, an APE item name).
struct TagKey {
  std::variant<GenericKey, std::string> value;

  TagKey(GenericKey key) : value(key) {}  // NOLINT: implicit on purpose
  explicit TagKey(std::string free) : value(std::move(free)) {}

  bool is_generic() const { return std::holds_alternative<GenericKey>(value); }
  bool is(GenericKey key) const { return is_generic() && std::get<GenericKey>(value) == key; }
  const std::string* free_name() const { return std::get_if<std::string>(&value); }
  bool operator==(const TagKey&) const = default;
};

struct Locator {
  std::string url;
  bool operator==(const Locator&) const = default;
};

// Text (UTF-8), a locator, or raw bytes kept as the file had them.
using EntryValue = std::variant<std::string, Locator, std::vector<std::uint8_t>>;

struct TagEntry {
  TagKey key;
  EntryValue value;
  std::string language = "XXX";  // three letters, ID3v2 COMM/USLT style
  std::string description;

  const std::string* text() const { return std::get_if<std::string>(&value); }
};

// A picture's media type: the five that formats name, or any other text.
struct PictureMime {
  enum class Kind { PNG, JPEG, TIFF, BMP, GIF, Other };
  Kind kind = Kind::JPEG;
  std::string other;  // only for Kind::Other

  bool operator==(const PictureMime&) const = default;
};

// The kind of a MIME text: the five by name ("image/png", "image/jpeg" or
// "image/jpg", "image/tiff", "image/bmp", "image/gif"), ignoring ASCII case;
// any other text as itself.
PictureMime picture_mime_from_text(std::string_view text);
// "image/png" and so on; the text itself for Kind::Other.
std::string_view picture_mime_text(const PictureMime& mime);

// The ID3v2 picture type: 0 other, 3 front cover, ... 20 publisher logo;
// numbers above 20 are undefined kinds.
using PictureRole = std::uint8_t;
inline constexpr PictureRole kRoleOther = 0;
inline constexpr PictureRole kRoleFrontCover = 3;

// What a FLAC PICTURE block says of its image besides the bytes: width and
// height in pixels, colour depth in bits per pixel, and the number of
// colours of an indexed image (0 otherwise).
struct PictureGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 0;
  std::uint32_t colours = 0;

  bool operator==(const PictureGeometry&) const = default;
};

struct TagPicture {
  PictureRole role = kRoleOther;
  std::optional<PictureMime> mime;
  std::optional<std::string> description;
  std::vector<std::uint8_t> data;
  // As the file stored it, for a picture read from a format that stores it;
  // a picture made anew has none, and the writer that needs it takes it from
  // the image's own header.
  std::optional<PictureGeometry> geometry;
};

// An item that yields no entry but is kept and written back verbatim by the
// writer of its format (for ID3v2: the frame ID, the frame's flags and body
// as the source version stored them, and that version).
struct OpaqueItem {
  std::string id;
  std::uint16_t flags = 0;
  std::uint8_t version = 0;
  std::vector<std::uint8_t> body;
};

struct GenericTag {
  TagFormat format;
  std::vector<TagEntry> entries;
  std::vector<TagPicture> pictures;
  std::vector<OpaqueItem> opaque;

  explicit GenericTag(TagFormat f) : format(f) {}
  bool empty() const { return entries.empty() && pictures.empty() && opaque.empty(); }
};

// An empty tag of the format.
inline GenericTag new_generic_tag(TagFormat format) { return GenericTag(format); }

// ----- The key table -----

// The field name that stores `key` in `format`, exactly as written (the
// writing direction); nullopt where the format has no field for the key.
// ID3v2 ArtistsKey gives "ARTISTS" (a TXXX description) and MP4 ArtistsKey
// gives "ARTISTS" (a freeform name); pair fields (ID3v2 TRCK/TPOS, APE
// Track/Disc, MP4 trkn/disk) give the pair's field for both halves.
std::optional<std::string_view> field_for_key(TagFormat format, GenericKey key);

// The generic key of a field name read from a tag (the reading direction):
// ASCII letter case is ignored, every other character must match. Includes
// the alternative reading names ("ALBUMARTIST" for APE, "TOTALTRACKS", ...).
// Pair fields are not resolved here: their readers split them.
std::optional<GenericKey> key_for_field(TagFormat format, std::string_view name);

// Whether `format` has a field for `key` (a write of such an entry is kept).
bool has_field_for(TagFormat format, GenericKey key);

bool ascii_iequals(std::string_view a, std::string_view b);

// The number of an entry's text: an optional "+", then one or more ASCII
// digits and nothing else, at most 4294967295. The tag record reads numbers
// so, and the ID3v2 reader tells track and disc pairs by it.
std::optional<std::uint32_t> parse_entry_number(std::string_view text);

// ----- Entry operations -----

void remove_entries(GenericTag& tag, const TagKey& key);
// Removes every entry of the key, then appends the text entry (language
// "XXX", empty description) when the format has a field for the key.
void put_text_entry(GenericTag& tag, GenericKey key, std::string text);
// Appends the entry when its key is free or the format has a field for it.
void append_entry(GenericTag& tag, TagEntry entry);
void append_picture(GenericTag& tag, TagPicture picture);

}  // namespace audio
