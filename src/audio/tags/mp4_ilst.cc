/*
 * Converts the body of an MP4 item list to a GenericTag and back. Reading splits the body into
 * item atoms and the items it knows into child atoms, and its helpers have three outcomes: an
 * error for damage, which fails the whole parse, an empty optional or false for an item that
 * cannot be represented, which is then kept as raw bytes, or the decoded values. Writing goes
 * through the entries grouped by key, then the pictures, then the kept items. That order matters,
 * because a kept item is dropped when the record of what was written before it shows that it has
 * been superseded.
 */
#include "mp4_ilst.h"

#include <algorithm>
#include <string>
#include <vector>

#include "../containers/mp4_atoms.h"
#include "../sniff.h"
#include "../text_encoding.h"
#include "id3v1.h"

namespace audio::mp4_ilst {

namespace {

using mp4::Atom;
using mp4::fourcc;

constexpr std::uint32_t kData = fourcc("data");
constexpr std::uint32_t kMean = fourcc("mean");
constexpr std::uint32_t kName = fourcc("name");
constexpr std::uint32_t kFreeform = fourcc("----");
constexpr std::uint32_t kCover = fourcc("covr");
constexpr std::uint32_t kTrack = fourcc("trkn");
constexpr std::uint32_t kDisc = fourcc("disk");
constexpr std::uint32_t kGenreNumber = fourcc("gnre");

// Data atom type indicators.
constexpr std::uint32_t kImplicit = 0;
constexpr std::uint32_t kUtf8 = 1;
constexpr std::uint32_t kUtf16 = 2;
constexpr std::uint32_t kGif = 12;
constexpr std::uint32_t kJpeg = 13;
constexpr std::uint32_t kPng = 14;
constexpr std::uint32_t kSigned = 21;
constexpr std::uint32_t kUnsigned = 22;
constexpr std::uint32_t kBmp = 27;

// The result is a bare std::unexpected, so it converts to every std::expected here whose error is
// ParseError, whatever its value type.
std::unexpected<ParseError> damaged(std::string why) { return std::unexpected(ParseError{"mp4 ilst: " + why}); }

// The atoms that fill `bytes` (offsets relative to it), headers only.
std::expected<std::vector<Atom>, ParseError> atoms_in(ByteSpan bytes, std::size_t& count) {
  // `count` belongs to the caller and keeps rising from call to call, so the limit covers the
  // items and their children together and not one level at a time.
  std::vector<Atom> atoms;
  std::uint64_t at = 0;
  while (at < bytes.size()) {
    if (++count > mp4::kAtomCountLimit) return damaged("too many atoms");
    // Passing `at` as the position makes the atom's offsets relative to `bytes`, which is what
    // body_of needs. An atom that leaves its size open to mean "up to the end" is not accepted
    // here.
    auto atom = mp4::decode_header(bytes.subspan(static_cast<std::size_t>(at)), at, bytes.size(),
                                   /*to_end_allowed=*/false);
    if (!atom) return damaged(atom.error().why);
    at = atom->end();
    atoms.push_back(*atom);
  }
  return atoms;
}

// `bytes` must be the same span that atoms_in was given for this atom, since the offsets mean
// nothing in another one. The result is a view and copies nothing.
ByteSpan body_of(ByteSpan bytes, const Atom& atom) {
  return bytes.subspan(static_cast<std::size_t>(atom.body_at()), static_cast<std::size_t>(atom.body_size()));
}

// One data atom without its header. `value` is a view into the parsed body, so it must not outlive
// that buffer.
struct Data {
  std::uint32_t type = 0;
  ByteSpan value;
};

// The data atoms of an item, in order; nullopt when the item holds
// another kind of atom beside them (other than those `also` allows).
std::expected<std::optional<std::vector<Data>>, ParseError> data_atoms(
    ByteSpan item, const std::vector<Atom>& children, std::initializer_list<std::uint32_t> also = {}) {
  std::vector<Data> out;
  bool other = false;
  for (const Atom& child : children) {
    if (child.type != kData) {
      // The loop goes on after a foreign atom, so a data atom that is too short is still reported
      // as damage even in an item that would otherwise be kept whole.
      if (std::ranges::find(also, child.type) == also.end()) other = true;
      continue;
    }
    ByteSpan body = body_of(item, child);
    if (body.size() < 8) return damaged("data atom shorter than its header");
    // The eight bytes skipped are the type indicator and the locale; the locale is not kept.
    out.push_back(Data{load_be32(body), body.subspan(8)});
  }
  if (other) return std::optional<std::vector<Data>>{};
  return std::optional<std::vector<Data>>(std::move(out));
}

// Gives the decimal text of a big-endian integer of 1, 2, 3, 4 or 8 bytes, and nullopt for any
// other width, which makes the caller keep the whole item as it was stored.
std::optional<std::string> integer_text(ByteSpan value, bool is_signed) {
  if (value.empty() || value.size() > 8 || value.size() == 5 || value.size() == 6 || value.size() == 7) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (std::uint8_t b : value) v = v << 8 | b;
  if (is_signed && (value[0] & 0x80)) {
    // Two's complement of the stored width.
    const unsigned bits = static_cast<unsigned>(8 * value.size());
    // The top bit is set, so the value is 2^bits - v below zero: the single byte 0xFE gives 256 -
    // 254 = 2 and the text "-2". At 64 bits the shift would be undefined, so the same magnitude
    // comes from ~v + 1, which also holds for the lowest value, as 2^63 fits an unsigned 64-bit
    // number.
    const std::uint64_t magnitude = bits == 64 ? (~v + 1) : ((std::uint64_t{1} << bits) - v);
    return "-" + std::to_string(magnitude);
  }
  return std::to_string(v);
}

// The text of a data atom of a text item; nullopt for a type that is not
// text (nor a number).
std::expected<std::optional<std::string>, ParseError> data_text(const Data& data) {
  switch (data.type) {
    case kImplicit:
    case kUtf8:
      // The decoded size is worked out before the text is built, so an oversized value fails
      // without the allocation. Implicit data in a text item is read as UTF-8.
      if (sanitized_utf8_size(data.value) > kAllocationLimit) return damaged("text above the limit");
      return std::optional<std::string>(sanitize_utf8(data.value));
    case kUtf16:
      if (utf16_utf8_size(data.value, true) > kAllocationLimit) return damaged("text above the limit");
      return std::optional<std::string>(utf16_to_utf8(data.value, /*big_endian_default=*/true));
    case kSigned:
    case kUnsigned:
      return integer_text(data.value, data.type == kSigned);
    default:
      return std::optional<std::string>{};
  }
}

// Every value as text, or nullopt when one of them is not text.
std::expected<std::optional<std::vector<std::string>>, ParseError> texts_of(const std::vector<Data>& data) {
  std::vector<std::string> texts;
  for (const Data& d : data) {
    auto text = data_text(d);
    if (!text) return std::unexpected(text.error());
    // One value that is not text rejects the whole item. Taking only the others would lose that
    // value, because an item becomes either entries or an opaque copy, not both.
    if (!*text) return std::optional<std::vector<std::string>>{};
    texts.push_back(std::move(**text));
  }
  return std::optional<std::vector<std::string>>(std::move(texts));
}

// Called only after every value of an item has been decoded, so an item that is turned down
// halfway leaves no entries behind.
void add_texts(GenericTag& tag, GenericKey key, std::vector<std::string> texts) {
  for (std::string& text : texts) tag.entries.push_back(TagEntry{key, std::move(text), "XXX", {}});
}

// A declared image type is believed without a look at the bytes; any other indicator falls through
// to sniffing them.
std::optional<PictureMime> picture_mime(const Data& data) {
  using Kind = PictureMime::Kind;
  switch (data.type) {
    case kJpeg: return PictureMime{Kind::JPEG, {}};
    case kPng: return PictureMime{Kind::PNG, {}};
    case kGif: return PictureMime{Kind::GIF, {}};
    case kBmp: return PictureMime{Kind::BMP, {}};
    default: break;
  }
  // Older taggers stored covers as implicit data: their bytes tell.
  if (auto sniffed = sniff_content_type(data.value)) {
    PictureMime mime = picture_mime_from_text(*sniffed);
    // Only kinds that picture_type can map back to an indicator are meant to pass. TIFF is
    // recognized but has no indicator here, so it counts as unknown.
    if (mime.kind != Kind::Other && mime.kind != Kind::TIFF) return mime;
  }
  return std::nullopt;
}

struct Freeform {
  std::string mean;
  std::string name;
};

// The mean and name of a freeform item; nullopt when one is missing.
std::expected<std::optional<Freeform>, ParseError> freeform_of(ByteSpan item, const std::vector<Atom>& children) {
  const Atom* mean = nullptr;
  const Atom* name = nullptr;
  for (const Atom& child : children) {
    // The first atom of each kind wins and later duplicates are ignored. The pointers refer into
    // `children`, which the caller keeps alive.
    if (child.type == kMean && !mean) mean = &child;
    if (child.type == kName && !name) name = &child;
  }
  if (!mean || !name) return std::optional<Freeform>{};
  // Both atoms begin with version and flags, which full_atom separates from the text in `rest`.
  // Too few bytes for them is damage, unlike a missing atom, which only makes the item unreadable
  // as a freeform one.
  auto mean_atom = mp4::full_atom(body_of(item, *mean));
  auto name_atom = mp4::full_atom(body_of(item, *name));
  if (!mean_atom || !name_atom) return damaged("mean or name shorter than its flags");
  return std::optional<Freeform>(Freeform{sanitize_utf8(mean_atom->rest), sanitize_utf8(name_atom->rest)});
}

// Both parts are compared without regard to ASCII case, so "Artists" matches as well.
bool is_artists(const Freeform& f) {
  return ascii_iequals(f.mean, kItunesMean) && ascii_iequals(f.name, "ARTISTS");
}

// Adds the items of one list to a tag that it refers to but does not own. The take functions
// return true when the item has been dealt with and false when it must be kept whole; before
// returning false they add nothing to the tag, otherwise the same data would be present twice.
class ItemReader {
 public:
  explicit ItemReader(GenericTag& tag) : tag_(tag) {}

  // Reads one item into the tag. An item that the key table does not name
  // is kept whole without a look inside (what it holds is its own
  // business); one that it names but whose values it cannot take is kept
  // whole too.
  std::expected<void, ParseError> read(ByteSpan list, const Atom& item, std::size_t& count) {
    ByteSpan body = body_of(list, item);
    auto key = text_key(item.type);
    bool taken = false;
    if (key || is_special(item.type)) {
      // Children are parsed only for items that may be understood, so odd contents in an unknown
      // item cannot fail the parse.
      auto children = atoms_in(body, count);
      if (!children) return std::unexpected(children.error());
      auto took = key ? take_texts(*key, body, *children) : take(item.type, body, *children);
      if (!took) return std::unexpected(took.error());
      taken = *took;
    }
    // The body is copied because `list` is only a view of the caller's buffer. The atom header is
    // not stored: the type is kept as the id, and the writer builds a new header from it.
    if (!taken) tag_.opaque.push_back(OpaqueItem{mp4::fourcc_bytes(item.type), 0, 0, Bytes(body.begin(), body.end())});
    return {};
  }

 private:
  static bool is_special(std::uint32_t type) {
    return type == kCover || type == kTrack || type == kDisc || type == kGenreNumber || type == kFreeform;
  }

  // The key of a text item (©nam and the like).
  static std::optional<GenericKey> text_key(std::uint32_t type) {
    if (is_special(type)) return std::nullopt;
    // Atom types are raw bytes while the key table is looked up in UTF-8. The byte 0xA9 that
    // starts many types becomes the two-byte UTF-8 "©" here, and write_group makes the reverse
    // conversion.
    return key_for_field(TagFormat::MP4ItemList, latin1_to_utf8(as_bytes(mp4::fourcc_bytes(type))));
  }

  // Whether the item became entries or pictures.
  std::expected<bool, ParseError> take(std::uint32_t type, ByteSpan body, const std::vector<Atom>& children) {
    if (type == kCover) return take_pictures(body, children);
    if (type == kTrack) return take_pair(body, children, GenericKey::TrackNoKey, GenericKey::TrackOfKey);
    if (type == kDisc) return take_pair(body, children, GenericKey::DiscNoKey, GenericKey::DiscOfKey);
    if (type == kGenreNumber) return take_genre(body, children);
    return take_freeform(body, children);
  }

  std::expected<bool, ParseError> take_texts(GenericKey key, ByteSpan body, const std::vector<Atom>& children,
                                             std::initializer_list<std::uint32_t> also = {}) {
    auto data = data_atoms(body, children, also);
    if (!data) return std::unexpected(data.error());
    // No data atoms at all also means "keep whole", since there would be no entry to carry the
    // item.
    if (!*data || (*data)->empty()) return false;
    auto texts = texts_of(**data);
    if (!texts) return std::unexpected(texts.error());
    if (!*texts) return false;
    add_texts(tag_, key, std::move(**texts));
    return true;
  }

  std::expected<bool, ParseError> take_freeform(ByteSpan body, const std::vector<Atom>& children) {
    auto freeform = freeform_of(body, children);
    if (!freeform) return std::unexpected(freeform.error());
    // Any other freeform item stays opaque, so its namespace and name survive a rewrite.
    if (!*freeform || !is_artists(**freeform)) return false;
    // The mean and name atoms have to be allowed explicitly, or data_atoms would take them for
    // foreign atoms and refuse every freeform item.
    return take_texts(GenericKey::ArtistsKey, body, children, {kMean, kName});
  }

  std::expected<bool, ParseError> take_pictures(ByteSpan body, const std::vector<Atom>& children) {
    // Some taggers name the picture in a "name" atom beside its data.
    auto data = data_atoms(body, children, {kName});
    if (!data) return std::unexpected(data.error());
    if (!*data) return false;
    for (const Data& d : **data) {
      TagPicture picture;
      // The test is on the whole tag, so only the very first picture becomes the front cover, even
      // when the list holds several cover items.
      picture.role = tag_.pictures.empty() ? kRoleFrontCover : kRoleOther;
      picture.mime = picture_mime(d);
      picture.data = copy_of(d.value);
      tag_.pictures.push_back(std::move(picture));
    }
    return true;
  }

  std::expected<bool, ParseError> take_pair(ByteSpan body, const std::vector<Atom>& children, GenericKey no,
                                            GenericKey of) {
    auto data = data_atoms(body, children);
    if (!data) return std::unexpected(data.error());
    if (!*data || (*data)->empty()) return false;
    for (const Data& d : **data) {
      // Two reserved bytes, the number, the total (and two more reserved
      // bytes in "trkn").
      if (d.value.size() < 6) return damaged("number pair shorter than a number and a total");
      const std::uint16_t number = load_be16(d.value.subspan(2));
      const std::uint16_t total = load_be16(d.value.subspan(4));
      // Zero stands for "not given" and makes no entry. The value 00 00 00 03 00 0C 00 00 gives
      // number 3 and total 12; with 00 00 in place of 00 0C it gives the number alone.
      if (number != 0) tag_.entries.push_back(TagEntry{no, std::to_string(number), "XXX", {}});
      if (total != 0) tag_.entries.push_back(TagEntry{of, std::to_string(total), "XXX", {}});
    }
    return true;
  }

  std::expected<bool, ParseError> take_genre(ByteSpan body, const std::vector<Atom>& children) {
    auto data = data_atoms(body, children);
    if (!data) return std::unexpected(data.error());
    if (!*data || (*data)->empty()) return false;
    std::vector<std::string> names;
    for (const Data& d : **data) {
      if (d.value.size() != 2) return false;
      const unsigned number = load_be16(d.value);
      // The stored number is one above the ID3v1 index, so 18 asks for genre 17, Rock. Zero is
      // tested first because the unsigned subtraction would wrap around.
      auto name = number == 0 ? std::nullopt : id3v1::genre_name(number - 1);
      if (!name) return false;  // kept as it is, to be written back
      names.emplace_back(*name);
    }
    add_texts(tag_, GenericKey::GenreKey, std::move(names));
    return true;
  }

  GenericTag& tag_;
};

// ----- Writing -----

std::unexpected<TagError> unsupported_picture() {
  return std::unexpected(TagError::format_error(AudioFormat::MP4, "Attempted to write an unsupported picture format"));
}

// The inverse of picture_mime's declared types. nullopt means that the picture cannot be stored,
// and render turns that into an error before it writes anything.
std::optional<std::uint32_t> picture_type(const TagPicture& picture) {
  if (!picture.mime) return std::nullopt;
  switch (picture.mime->kind) {
    case PictureMime::Kind::JPEG: return kJpeg;
    case PictureMime::Kind::PNG: return kPng;
    case PictureMime::Kind::GIF: return kGif;
    case PictureMime::Kind::BMP: return kBmp;
    default: return std::nullopt;
  }
}

// The size field counts the 16 header bytes (size, "data", type, locale) as well as the value, so
// a 3-byte text is stored as 19. The cast to 32 bits does no check; callers with values of open
// length test them with fits first.
void put_data(Bytes& out, std::uint32_t type, ByteSpan value) {
  put_be32(out, static_cast<std::uint32_t>(16 + value.size()));
  put_be32(out, kData);
  put_be32(out, type);
  put_be32(out, 0);  // locale
  put_bytes(out, value);
}

// Here the header takes 12 bytes: size, type, and version with flags. Mean and name atoms have no
// locale field.
void put_full_text(Bytes& out, std::uint32_t type, std::string_view text) {
  put_be32(out, static_cast<std::uint32_t>(12 + text.size()));
  put_be32(out, type);
  put_be32(out, 0);  // version and flags
  put_text(out, text);
}

// The number of bytes that put_entry_value will write after the data header. The two must handle
// the same alternatives in the same way, because the limit checks rely on this figure.
std::size_t value_size(const TagEntry& entry) {
  if (const std::string* text = entry.text()) return text->size();
  if (const auto* locator = std::get_if<Locator>(&entry.value)) return locator->url.size();
  return std::get<Bytes>(entry.value).size();
}

void put_entry_value(Bytes& out, const TagEntry& entry) {
  if (const std::string* text = entry.text()) {
    put_data(out, kUtf8, as_bytes(*text));
  } else if (const auto* locator = std::get_if<Locator>(&entry.value)) {
    put_data(out, kUtf8, as_bytes(locator->url));
  } else {
    put_data(out, kImplicit, std::get<Bytes>(entry.value));
  }
}

// Builds one list and is good for a single render call, which moves the output buffer away. The
// tag is held by reference and must outlive the writer.
class ListWriter {
 public:
  explicit ListWriter(const GenericTag& tag) : tag_(tag) {}

  std::expected<Bytes, TagError> render() {
    // All pictures are checked up front, so the unchecked dereference of picture_type further down
    // is valid.
    for (const TagPicture& picture : tag_.pictures) {
      if (!picture_type(picture)) return unsupported_picture();
    }
    std::vector<bool> done(tag_.entries.size(), false);
    for (std::size_t i = 0; i < tag_.entries.size(); ++i) {
      if (done[i]) continue;
      const TagKey& key = tag_.entries[i].key;
      std::vector<const TagEntry*> group;
      // Collects every later entry with the same key, so the keys A, B, A give one item with two
      // values for A followed by one for B. `done` keeps the third entry from starting a group of
      // its own.
      for (std::size_t j = i; j < tag_.entries.size(); ++j) {
        if (tag_.entries[j].key == key) {
          group.push_back(&tag_.entries[j]);
          done[j] = true;
        }
      }
      if (auto written = write_group(key, group); !written) return std::unexpected(written.error());
    }
    if (!tag_.pictures.empty()) {
      Bytes body;
      for (const TagPicture& picture : tag_.pictures) {
        if (!fits(body, picture.data.size())) return too_large();
        put_data(body, *picture_type(picture), picture.data);
      }
      if (!item(kCover, body)) return too_large();
    }
    // This has to come last: replaced looks at written_ and freeforms_, which are complete only
    // after the entries and pictures. An id that is not four bytes long cannot serve as an atom
    // type and is passed over.
    for (const OpaqueItem& opaque : tag_.opaque) {
      if (opaque.id.size() != 4 || replaced(opaque)) continue;
      if (!item(mp4::fourcc(opaque.id), opaque.body)) return too_large();
    }
    return std::move(out_);
  }

 private:
  static std::unexpected<TagError> too_large() { return std::unexpected(TagError::of(TagError::Kind::TooLarge)); }

  // Whether `extra` more bytes keep `bytes` and the list within the limit.
  bool fits(const Bytes& bytes, std::uint64_t extra) const {
    // `extra` is tested alone first so that the sum cannot wrap around for a huge value. The 64
    // spare bytes leave room for the headers that callers do not count.
    return extra <= kAllocationLimit && out_.size() + bytes.size() + extra + 64 <= kAllocationLimit;
  }

  // Returns false and appends nothing when the atom would pass the limit; the 8 added to the body
  // is the atom header.
  bool item(std::uint32_t type, ByteSpan body) {
    if (!fits({}, body.size() + 8)) return false;
    mp4::put_atom(out_, type, body);
    written_.push_back(type);
    return true;
  }

  std::expected<void, TagError> write_group(const TagKey& key, const std::vector<const TagEntry*>& group) {
    // Free keys go first, because the std::get below throws for a key that does not hold a
    // GenericKey.
    if (const std::string* free = key.free_name()) return freeform(*free, group);
    const GenericKey generic = std::get<GenericKey>(key.value);
    switch (generic) {
      case GenericKey::ArtistsKey:
        return freeform("ARTISTS", group);
      case GenericKey::TrackNoKey:
      case GenericKey::TrackOfKey:
        return pair(kTrack, GenericKey::TrackNoKey, GenericKey::TrackOfKey, /*trailing=*/true);
      case GenericKey::DiscNoKey:
      case GenericKey::DiscOfKey:
        return pair(kDisc, GenericKey::DiscNoKey, GenericKey::DiscOfKey, /*trailing=*/false);
      default:
        break;
    }
    auto field = field_for_key(TagFormat::MP4ItemList, generic);
    if (!field) return {};  // no field for the key in an item list
    Bytes body;
    for (const TagEntry* entry : group) {
      if (!fits(body, value_size(*entry) + 16)) return too_large();
      put_entry_value(body, *entry);
    }
    if (!item(mp4::fourcc(utf8_to_latin1(*field)), body)) return too_large();
    // A genre number that could not be named gives way to the new genre.
    if (generic == GenericKey::GenreKey) written_.push_back(kGenreNumber);
    return {};
  }

  // Writes mean, then name, then one data atom for each entry of the group, all inside a single
  // freeform atom.
  std::expected<void, TagError> freeform(std::string_view name, const std::vector<const TagEntry*>& group) {
    Bytes body;
    put_full_text(body, kMean, kItunesMean);
    put_full_text(body, kName, name);
    for (const TagEntry* entry : group) {
      if (!fits(body, value_size(*entry) + 16)) return too_large();
      put_entry_value(body, *entry);
    }
    if (!item(kFreeform, body)) return too_large();
    freeforms_.emplace_back(name);
    return {};
  }

  // "trkn" or "disk" from the first number and total entries; written once,
  // when the first of the two keys comes.
  std::expected<void, TagError> pair(std::uint32_t type, GenericKey no_key, GenericKey of_key, bool trailing) {
    // Number and total are separate groups but share one item. Whichever comes first writes both,
    // and the other finds the type recorded and stops here.
    if (std::ranges::find(written_, type) != written_.end()) return {};
    const std::uint32_t no = number_of(no_key);
    const std::uint32_t of = number_of(of_key);
    if (no > 0xFFFF || of > 0xFFFF) {
      return std::unexpected(TagError::format_error(
          AudioFormat::MP4, "Track and disc numbers and totals above 65535 cannot be stored"));
    }
    written_.push_back(type);  // even when there is nothing to write: both keys are one item
    if (no == 0 && of == 0) return {};
    Bytes value;
    put_be16(value, 0);
    // Track 3 of 12 becomes 00 00 00 03 00 0C 00 00, in a data atom of 24 bytes. The disc form
    // ends after the total and is two bytes shorter.
    put_be16(value, static_cast<std::uint16_t>(no));
    put_be16(value, static_cast<std::uint16_t>(of));
    if (trailing) put_be16(value, 0);
    Bytes body;
    put_data(body, kImplicit, value);
    mp4::put_atom(out_, type, body);
    return {};
  }

  // Searches the whole tag and not the current group, as the other half of the pair is in another
  // group. The first entry with the key decides: if it is not text or does not parse, the result
  // is 0, which pair treats as absent.
  std::uint32_t number_of(GenericKey key) const {
    auto it = std::ranges::find_if(tag_.entries, [&](const TagEntry& e) { return e.key.is(key); });
    if (it == tag_.entries.end() || !it->text()) return 0;
    return parse_entry_number(*it->text()).value_or(0);
  }

  // Whether a kept item stands for what the entries or pictures now give
  // (a "gnre" beside a new genre, a text item whose values were not text).
  bool replaced(const OpaqueItem& opaque) const {
    const std::uint32_t type = mp4::fourcc(opaque.id);
    // Freeform items all share one atom type, so the type alone cannot tell whether one is
    // superseded; the namespace and name inside have to match. If they cannot be read, the item is
    // kept.
    if (type != kFreeform) return std::ranges::find(written_, type) != written_.end();
    std::size_t count = 0;
    auto children = atoms_in(opaque.body, count);
    if (!children) return false;
    auto freeform = freeform_of(opaque.body, *children);
    if (!freeform || !*freeform || !ascii_iequals((*freeform)->mean, kItunesMean)) return false;
    return std::ranges::any_of(freeforms_, [&](const std::string& n) { return ascii_iequals(n, (*freeform)->name); });
  }

  const GenericTag& tag_;
  Bytes out_;
  std::vector<std::uint32_t> written_;   // the item types written from entries and pictures
  std::vector<std::string> freeforms_;   // the freeform names written (in kItunesMean)
};

}  // namespace

std::expected<GenericTag, ParseError> parse(ByteSpan body) {
  GenericTag tag(TagFormat::MP4ItemList);
  // The same counter goes on into the reader, so the children of the items add to the number of
  // items found here.
  std::size_t count = 0;
  auto items = atoms_in(body, count);
  if (!items) return std::unexpected(items.error());
  ItemReader reader(tag);
  for (const Atom& item : *items) {
    if (auto read = reader.read(body, item, count); !read) return std::unexpected(read.error());
  }
  return tag;
}

std::expected<Bytes, TagError> render(const GenericTag& tag) { return ListWriter(tag).render(); }

}  // namespace audio::mp4_ilst
