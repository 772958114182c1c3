/*
 * Reads and writes the fixed 128-byte tag block at the end of a file, and maps genre numbers to
 * names and back. Reading goes from read_trailing_block, which fetches the last 128 bytes and
 * checks them, to parse_block, which turns each field into a text entry. Writing goes through
 * render_block, which takes the first text of each key, converts it to Latin-1, cuts it to the
 * field width and copies it into a zeroed block. Both directions rely on the same offsets and
 * widths, and the genre table serves both lookups.
 */
#include "id3v1.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "../bytes.h"
#include "../text_encoding.h"

namespace audio::id3v1 {
namespace {

// The ID3v1 genres (0..79) and the Winamp extensions (80..191), spelled as
// the published list spells them; the index is the genre byte.
constexpr std::array<std::string_view, 192> kGenres = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop",
    "Jazz", "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap",
    "Reggae", "Rock", "Techno", "Industrial", "Alternative", "Ska", "Death Metal", "Pranks",
    "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion",
    "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel",
    "Noise", "Alt. Rock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic",
    "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta Rap",
    "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret",
    "New Wave", "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
    "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock",
    // Winamp extensions.
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast-Fusion", "Bebop", "Latin",
    "Revival", "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock",
    "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus",
    "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera", "Chamber Music",
    "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam",
    "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul",
    "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A Cappella", "Euro-House",
    "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie",
    "BritPop", "Afro-Punk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue",
    "Salsa", "Thrash Metal", "Anime", "JPop", "Synthpop", "Abstract", "Art Rock",
    "Baroque", "Bhangra", "Big Beat", "Breakbeat", "Chillout", "Downtempo", "Dub", "EBM",
    "Eclectic", "Electro", "Electroclash", "Emo", "Experimental", "Garage", "Global",
    "IDM", "Illbient", "Industro-Goth", "Jam Band", "Krautrock", "Leftfield", "Lounge",
    "Math Rock", "New Romantic", "Nu-Breakz", "Post-Punk", "Post-Rock", "Psytrance",
    "Shoegaze", "Space Rock", "Trop Rock", "World Music", "Neoclassical", "Audiobook",
    "Audio Theatre", "Neue Deutsche Welle", "Podcast", "Indie Rock", "G-Funk", "Dubstep",
    "Garage Rock", "Psybient",
};

// Field offsets and widths of the 128-byte block.
constexpr std::size_t kTitle = 3, kArtist = 33, kAlbum = 63, kYear = 93, kComment = 97;
// A full comment runs from 97 to 126, right up to the genre byte. The short one ends at 124 and so
// frees bytes 125 and 126 for the zero and the track.
constexpr std::size_t kTextWidth = 30, kYearWidth = 4, kShortComment = 28;
constexpr std::size_t kZeroByte = 125, kTrackByte = 126, kGenreByte = 127;
// Lies past the end of kGenres, so genre_name gives no name for it and a block holding it reads
// back without a genre.
constexpr std::uint8_t kNoGenre = 255;

// The size test comes first because the span may be shorter than the marker.
bool starts_with_marker(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 'T' && bytes[1] == 'A' && bytes[2] == 'G';
}

// A fixed-width Latin-1 field: cut at the first NUL, trailing blanks dropped.
std::string read_field(std::span<const std::uint8_t> field) {
  // A field filled to its full width has no NUL. The search then ends at the field's end and all
  // 30 bytes count as text.
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  std::size_t length = static_cast<std::size_t>(end - field.begin());
  while (length > 0 && field[length - 1] == ' ') --length;
  // Each byte is one Latin-1 character, so the result can be longer than the field once it is
  // UTF-8.
  return latin1_to_utf8(field.first(length));
}

void add_text(GenericTag& tag, GenericKey key, std::string text) {
  // An unset field is all zeros or blanks and reads as empty; dropping it here means that the
  // parsed tag has entries only for fields with content.
  if (text.empty()) return;
  tag.entries.push_back(TagEntry{key, std::move(text), "XXX", {}});
}

// Entries of the key whose value is not text are passed over. An empty text still counts as found,
// so later entries of that key are not looked at.
const std::string* first_text(const GenericTag& tag, GenericKey key) {
  for (const TagEntry& entry : tag.entries) {
    if (entry.key.is(key)) {
      if (const std::string* text = entry.text()) return text;
    }
  }
  return nullptr;
}

// The Latin-1 bytes of the first text entry of `key`, cut to `width`.
std::string latin1_field(const GenericTag& tag, GenericKey key, std::size_t width) {
  const std::string* text = first_text(tag, key);
  if (text == nullptr) return {};
  // Converted before cutting, because the width counts Latin-1 bytes. Cutting the UTF-8 text could
  // split a character and would waste room: thirty "é" take 60 bytes in UTF-8 but just fill a
  // 30-byte field.
  std::string bytes = utf8_to_latin1(*text);
  if (bytes.size() > width) bytes.resize(width);
  return bytes;
}

// A track number that fits the ID3v1.1 byte: decimal digits (an optional
// leading "+") whose value is 1 to 255.
std::optional<std::uint8_t> track_byte(const std::string* text) {
  // Accepts the null that first_text returns for a missing key, so render_block can pass the
  // result straight on.
  if (text == nullptr) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    // Text such as "3/12" is refused as a whole at the slash, not read as 3.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so value stays far from overflow however long the text is. "256"
    // goes 2, 25, 256 and is refused, while "007" gives 7.
    if (value > 255) return std::nullopt;
  }
  // Zero in the track byte means that there is no track, so it cannot be stored as a number.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

void put_field(std::array<std::uint8_t, kBlockSize>& block, std::size_t offset,
               std::string_view bytes) {
  // Copies without a bounds check: the caller must have cut the bytes to the field's width, as
  // latin1_field does. Bytes after a shorter text keep the zeros that the block was created with.
  std::memcpy(block.data() + offset, bytes.data(), bytes.size());
}

}  // namespace

// An APE tag at the very end may hold "TAG" 128 bytes before its end, and
// taking that for a block would let a save write over the APE tag.
bool is_trailing_block(std::span<const std::uint8_t> last) {
  // The block is expected at the front of the span, so a caller passes exactly the last 128 bytes.
  // An APE footer takes up the final 32 of them, which puts its signature at offset 96.
  return last.size() >= kBlockSize && starts_with_marker(last) &&
         !has_signature(last, kBlockSize - 32, "APETAGEX");
}

std::optional<std::string_view> genre_name(unsigned number) {
  // Genre bytes 192 to 255 have no name, and this test keeps them from indexing past the table.
  if (number >= kGenres.size()) return std::nullopt;
  return kGenres[number];
}

std::optional<std::uint8_t> genre_number(std::string_view name) {
  for (std::size_t i = 0; i < kGenres.size(); ++i) {
    // The table has 192 entries, so each index fits in a byte. The whole name must match: "rock"
    // gives 17, but "Rock music" gives no number.
    if (ascii_iequals(kGenres[i], name)) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

bool ends_with_block(std::span<const std::uint8_t> content) {
  // The size is tested first because taking the last 128 bytes of a shorter span is undefined
  // behaviour.
  return content.size() >= kBlockSize && is_trailing_block(content.last(kBlockSize));
}

std::optional<GenericTag> parse_block(std::span<const std::uint8_t> block) {
  // Checks the marker only. Telling a block from the end of an APE tag is left to
  // is_trailing_block, which read_trailing_block calls before coming here.
  if (block.size() < kBlockSize || !starts_with_marker(block)) return std::nullopt;
  block = block.first(kBlockSize);

  // ID3v1.1 borrows the last two comment bytes: a zero, then the track.
  bool has_track = block[kZeroByte] == 0 && block[kTrackByte] != 0;

  // Entries are added in the fixed order below, whatever the block holds; only the empty ones are
  // missing.
  GenericTag tag(TagFormat::ID3v1);
  add_text(tag, GenericKey::TitleKey, read_field(block.subspan(kTitle, kTextWidth)));
  add_text(tag, GenericKey::ArtistKey, read_field(block.subspan(kArtist, kTextWidth)));
  add_text(tag, GenericKey::AlbumKey, read_field(block.subspan(kAlbum, kTextWidth)));
  add_text(tag, GenericKey::YearKey, read_field(block.subspan(kYear, kYearWidth)));
  add_text(tag, GenericKey::CommentKey,
           read_field(block.subspan(kComment, has_track ? kShortComment : kTextWidth)));
  // The track becomes decimal text like any other entry, which track_byte can turn back into the
  // same byte.
  if (has_track) add_text(tag, GenericKey::TrackNoKey, std::to_string(block[kTrackByte]));
  if (auto genre = genre_name(block[kGenreByte])) {
    add_text(tag, GenericKey::GenreKey, std::string(*genre));
  }
  return tag;
}

std::expected<std::optional<GenericTag>, ParseError> read_trailing_block(ByteSource& source) {
  auto size = source.size();
  if (!size) return std::unexpected(ParseError::io(size.error()));
  // Must precede the read: for a shorter source the subtraction below would wrap around to a huge
  // offset.
  if (*size < kBlockSize) return std::optional<GenericTag>{};
  auto bytes = source.read_at(*size - kBlockSize, kBlockSize);
  if (!bytes) return std::unexpected(ParseError::io(bytes.error()));
  // A read that returns fewer bytes than asked counts as no block, not as an error.
  if (bytes->size() != kBlockSize || !is_trailing_block(*bytes)) return std::optional<GenericTag>{};
  return parse_block(*bytes);
}

std::optional<std::array<std::uint8_t, kBlockSize>> render_block(const GenericTag& tag) {
  std::string title = latin1_field(tag, GenericKey::TitleKey, kTextWidth);
  std::string artist = latin1_field(tag, GenericKey::ArtistKey, kTextWidth);
  std::string album = latin1_field(tag, GenericKey::AlbumKey, kTextWidth);
  std::string year = latin1_field(tag, GenericKey::YearKey, kYearWidth);
  // The date stands in when the year gives nothing. Its first four bytes are kept, so "2004-05-01"
  // is stored as "2004".
  if (year.empty()) year = latin1_field(tag, GenericKey::DateKey, kYearWidth);
  // Worked out before the comment, because the comment's width depends on whether a track will be
  // stored.
  std::optional<std::uint8_t> track = track_byte(first_text(tag, GenericKey::TrackNoKey));
  std::string comment =
      latin1_field(tag, GenericKey::CommentKey, track ? kShortComment : kTextWidth);
  std::uint8_t genre = kNoGenre;
  if (const std::string* name = first_text(tag, GenericKey::GenreKey)) {
    // A genre that is not in the table is written as 255; the block has no place for free text.
    genre = genre_number(*name).value_or(kNoGenre);
  }

  // An unknown genre does not count as a field, so a tag holding nothing but such a genre gives no
  // block instead of an empty one.
  bool any_field = !title.empty() || !artist.empty() || !album.empty() || !year.empty() ||
                   !comment.empty() || track.has_value() || genre != kNoGenre;
  if (!any_field) return std::nullopt;

  // The braces zero the whole block. The padding of short fields and the zero at byte 125 that
  // marks a track both depend on it.
  std::array<std::uint8_t, kBlockSize> block{};
  put_field(block, 0, "TAG");
  put_field(block, kTitle, title);
  put_field(block, kArtist, artist);
  put_field(block, kAlbum, album);
  put_field(block, kYear, year);
  put_field(block, kComment, comment);
  if (track) block[kTrackByte] = *track;  // byte 125 stays zero
  block[kGenreByte] = genre;
  return block;
}

}  // namespace audio::id3v1
