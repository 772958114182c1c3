#include "ape_tag.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "../bytes.h"
#include "../sniff.h"
#include "../text_encoding.h"
#include "id3v1.h"

namespace audio::ape {
namespace {

constexpr std::string_view kMarker = "APETAGEX";
constexpr std::uint32_t kVersion1 = 1000;
constexpr std::uint32_t kVersion2 = 2000;

// Tag flags of header and footer.
constexpr std::uint32_t kHasHeader = 1u << 31;
constexpr std::uint32_t kIsHeader = 1u << 29;
constexpr std::uint32_t kFooterFlags = 0xC0000000u;
constexpr std::uint32_t kHeaderFlags = 0xE0000000u;

// Item flags: bit 0 read-only, bits 1-2 the value type.
constexpr std::uint32_t kReadOnly = 1u;
constexpr std::uint32_t kTypeShift = 1;
constexpr std::uint32_t kTypeMask = 3u << kTypeShift;
enum class ItemType { Text, Binary, Locator };

// Value size, flags, a key of two characters and its NUL, an empty value.
constexpr std::uint64_t kMinItemSize = 4 + 4 + 2 + 1;
constexpr std::size_t kMaxKeyLength = 255;
// Real tags hold dozens of items. A footer that declares more than this is
// taken for damage: its entries (two per "Track" item) would otherwise make
// an entry list far above the allocation limit.
constexpr std::uint32_t kMaxItems = 16384;
static_assert(2 * 2 * kMaxItems * sizeof(TagEntry) <= kAllocationLimit,
              "the entries of the largest tag, with vector growth, fit the limit");

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return load_le32(bytes.subspan(offset));
}

bool has_marker(std::span<const std::uint8_t> bytes) { return has_signature(bytes, 0, kMarker); }


// The fields that header and footer share.
struct Descriptor {
  std::uint32_t version = 0;
  std::uint32_t tag_size = 0;  // items and footer, not the header
  std::uint32_t item_count = 0;
  std::uint32_t flags = 0;
};

// A header or footer whose numbers are self-consistent: a known version, a
// size that holds at least the footer, and no more items than the item
// bytes could hold. Whether the size fits the content is the caller's check.
std::optional<Descriptor> decode_descriptor(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFooterSize || !has_marker(bytes)) return std::nullopt;
  Descriptor d{le32(bytes, 8), le32(bytes, 12), le32(bytes, 16), le32(bytes, 20)};
  if (d.version != kVersion1 && d.version != kVersion2) return std::nullopt;
  if (d.tag_size < kFooterSize) return std::nullopt;
  if (d.item_count > (d.tag_size - kFooterSize) / kMinItemSize) return std::nullopt;
  if (d.item_count > kMaxItems) return std::nullopt;
  return d;
}

// The location that the footer ending at `end` declares. A header is
// claimed by the footer's flags (APEv2 only); the caller still has to see
// its marker 32 bytes before the items (see confirm_header).
std::optional<TagLocation> footer_location(std::span<const std::uint8_t> footer,
                                           std::uint64_t end) {
  auto d = decode_descriptor(footer);
  if (!d || d->tag_size > end) return std::nullopt;
  TagLocation location;
  location.end = end;
  location.version = d->version;
  location.item_count = d->item_count;
  std::uint64_t items_start = end - d->tag_size;
  location.has_header =
      d->version == kVersion2 && (d->flags & kHasHeader) != 0 && items_start >= kHeaderSize;
  location.start = location.has_header ? items_start - kHeaderSize : items_start;
  return location;
}

// Flags are not always set with care: a claimed header whose marker is not
// there is taken as no header, so that only the tag's own bytes are ever
// treated as part of it.
void confirm_header(TagLocation& location, bool marker_present) {
  if (location.has_header && !marker_present) {
    location.has_header = false;
    location.start += kHeaderSize;
  }
}

std::optional<TagLocation> header_location(std::span<const std::uint8_t> header,
                                           std::uint64_t start, std::uint64_t content_size) {
  auto d = decode_descriptor(header);
  if (!d || d->version != kVersion2 || (d->flags & kIsHeader) == 0) return std::nullopt;
  if (start > content_size || content_size - start < kHeaderSize ||
      content_size - start - kHeaderSize < d->tag_size) {
    return std::nullopt;
  }
  TagLocation location;
  location.start = start;
  location.end = start + kHeaderSize + d->tag_size;
  location.version = d->version;
  location.item_count = d->item_count;
  location.has_header = true;
  return location;
}

// One item as stored; `value` points into the tag's bytes.
struct RawItem {
  std::string_view key;
  std::uint32_t flags = 0;
  std::span<const std::uint8_t> value;
};

bool valid_key_chars(std::string_view key) {
  if (key.size() < 2 || key.size() > kMaxKeyLength) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Keys that other tag formats' markers would be mistaken for.
bool writable_key(std::string_view key) {
  if (!valid_key_chars(key)) return false;
  for (std::string_view reserved : {"ID3", "TAG", "OggS", "MP+"}) {
    if (ascii_iequals(key, reserved)) return false;
  }
  return true;
}

ItemType item_type(std::uint32_t flags) {
  switch ((flags & kTypeMask) >> kTypeShift) {
    case 0: return ItemType::Text;
    case 2: return ItemType::Locator;
    default: return ItemType::Binary;  // 1, and the reserved 3
  }
}

// Calls `each(RawItem)` for the declared number of items of `items`; the
// first item that does not fit its bytes ends the walk. APEv1 items carry no
// flags: all are text. True when every declared item was whole and the
// last one ended where the items do.
template <typename Each>
bool walk_items(std::span<const std::uint8_t> items, const TagLocation& location, Each&& each) {
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < location.item_count; ++i) {
    if (items.size() - pos < 8) return false;
    std::uint32_t value_size = le32(items, pos);
    std::uint32_t flags = location.version == kVersion1 ? 0 : le32(items, pos + 4);
    pos += 8;
    std::span<const std::uint8_t> rest = items.subspan(pos);
    std::size_t key_window = std::min(rest.size(), kMaxKeyLength + 1);
    auto nul = std::find(rest.begin(), rest.begin() + key_window, std::uint8_t{0});
    if (nul == rest.begin() + key_window) return false;
    std::size_t key_length = static_cast<std::size_t>(nul - rest.begin());
    std::string_view key(reinterpret_cast<const char*>(rest.data()), key_length);
    if (!valid_key_chars(key)) return false;
    pos += key_length + 1;
    if (value_size > items.size() - pos || value_size > kAllocationLimit) return false;
    each(RawItem{key, flags, items.subspan(pos, value_size)});
    pos += value_size;
  }
  return pos == items.size();
}

std::span<const std::uint8_t> item_bytes(std::span<const std::uint8_t> content,
                                         const TagLocation& location) {
  return content.subspan(location.items_start(), location.items_size());
}

TagEntry make_entry(TagKey key, EntryValue value) {
  return TagEntry{std::move(key), std::move(value), "XXX", {}};
}

// The entries that one tag may make: two per item (a "Track" or "Disc"
// pair) at the item cap. The values of a text item are split only while
// they fit this budget, so a hostile item of a million NULs stays one entry.
constexpr std::size_t kMaxEntries = 2 * kMaxItems;

// Picture items, as players and taggers name them: "Cover Art (" + the
// name of the role + ")", for the roles 0 to 20.
constexpr std::string_view kCoverPrefix = "Cover Art (";
constexpr std::array<std::string_view, 21> kCoverNames = {
    "Other",          "Png Icon",      "Icon",       "Front",
    "Back",           "Leaflet",       "Media",      "Lead Artist",
    "Artist",         "Conductor",     "Band",       "Composer",
    "Lyricist",       "Recording Location", "During Recording", "During Performance",
    "Video Capture",  "Fish",          "Illustration", "Band Logotype",
    "Publisher Logotype",
};

struct CoverName {
  PictureRole role = kRoleOther;
  bool known = false;  // one of the 21 names, not an unknown one read as role 0
};

// The role that a "Cover Art (...)" key names, ASCII case ignored; an
// unknown name is role 0. nullopt for every other key.
std::optional<CoverName> cover_name(std::string_view key) {
  if (key.size() <= kCoverPrefix.size() || key.back() != ')' ||
      !ascii_iequals(key.substr(0, kCoverPrefix.size()), kCoverPrefix)) {
    return std::nullopt;
  }
  std::string_view name = key.substr(kCoverPrefix.size(), key.size() - kCoverPrefix.size() - 1);
  for (std::size_t role = 0; role < kCoverNames.size(); ++role) {
    if (ascii_iequals(name, kCoverNames[role])) return CoverName{static_cast<PictureRole>(role), true};
  }
  return CoverName{kRoleOther, false};
}

// A picture item: binary, named "Cover Art (...)", holding the 0 byte that
// ends its description.
std::optional<CoverName> picture_item(const RawItem& item) {
  if (item_type(item.flags) != ItemType::Binary) return std::nullopt;
  if (std::find(item.value.begin(), item.value.end(), std::uint8_t{0}) == item.value.end()) {
    return std::nullopt;
  }
  return cover_name(item.key);
}

using RoleSet = std::array<bool, kCoverNames.size()>;

// Undefined roles (above 20) are written as role 0, as they read.
PictureRole written_role(PictureRole role) { return role < kCoverNames.size() ? role : kRoleOther; }

std::string cover_key(PictureRole role) {
  return std::string(kCoverPrefix) + std::string(kCoverNames[role]) + ")";
}

// Turns the items of one tag into entries and pictures. `named` holds the
// roles that a picture item names by their own name.
class TagBuilder {
 public:
  explicit TagBuilder(const RoleSet& named) : named_(named) {}

  void add(const RawItem& item) {
    ItemType type = item_type(item.flags);
    if (type == ItemType::Binary) {
      if (auto name = picture_item(item); name && add_picture(item, *name)) return;
      return add_entry(item.key, std::vector<std::uint8_t>(item.value.begin(), item.value.end()));
    }
    // Locators are not text for the tag record: kept as stored, they are
    // written back byte for byte.
    if (type == ItemType::Locator) return add_entry(item.key, Locator{std::string(as_chars(item.value))});
    // Repairing invalid UTF-8 can triple a text: one that would pass the
    // allocation limit is passed over like any other damaged item.
    if (sanitized_utf8_size(item.value) > kAllocationLimit) return;
    add_text(item.key, sanitize_utf8(item.value));
  }

  GenericTag finish() { return std::move(tag_); }

 private:
  void add_entry(std::string_view name, EntryValue value) {
    auto generic = key_for_field(TagFormat::APE, name);
    TagKey key = generic ? TagKey(*generic) : TagKey(std::string(name));
    tag_.entries.push_back(make_entry(std::move(key), std::move(value)));
  }

  // "Track" and "Disc" hold a number and an optional total: "3" or "3/12".
  void add_pair(GenericKey number, GenericKey total, const std::string& text) {
    std::size_t slash = text.find('/');
    tag_.entries.push_back(make_entry(number, text.substr(0, slash)));
    if (slash != std::string::npos) tag_.entries.push_back(make_entry(total, text.substr(slash + 1)));
  }

  // APEv2 separates the values of one item with a 0 byte: one entry per
  // value, in order, empty values included, so that a save joins them back
  // to the same bytes.
  void add_text(std::string_view name, std::string text) {
    if (ascii_iequals(name, "Track")) {
      return add_pair(GenericKey::TrackNoKey, GenericKey::TrackOfKey, text);
    }
    if (ascii_iequals(name, "Disc")) return add_pair(GenericKey::DiscNoKey, GenericKey::DiscOfKey, text);
    const std::size_t values = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0'));
    if (values == 1 || tag_.entries.size() + values > kMaxEntries) return add_entry(name, std::move(text));
    std::string_view rest = text;
    for (std::size_t i = 0; i < values; ++i) {
      std::size_t nul = rest.find('\0');
      add_entry(name, std::string(rest.substr(0, nul)));
      rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
  }

  // A picture item holds a file name or description, a 0 byte and the
  // picture. An APE tag holds one picture per role, as its keys are
  // unique: a second item of a role stays an entry and is written back as
  // it was. An unknown name is role 0 only where no item has that role's
  // own name, since a save writes role 0 under it ("Cover Art (Other)").
  bool add_picture(const RawItem& item, CoverName name) {
    if (roles_[name.role] || (!name.known && named_[name.role])) return false;
    auto nul = std::find(item.value.begin(), item.value.end(), std::uint8_t{0});
    std::span<const std::uint8_t> description(item.value.begin(), nul);
    if (sanitized_utf8_size(description) > kAllocationLimit) return false;
    TagPicture picture;
    picture.role = name.role;
    picture.data = copy_of(ByteSpan(nul + 1, item.value.end()));
    if (auto mime = sniff_content_type(picture.data)) picture.mime = picture_mime_from_text(*mime);
    if (!description.empty()) picture.description = sanitize_utf8(description);
    roles_[name.role] = true;
    tag_.pictures.push_back(std::move(picture));
    return true;
  }

  GenericTag tag_{TagFormat::APE};
  const RoleSet named_;
  RoleSet roles_{};
};

GenericTag parse_items(std::span<const std::uint8_t> items, const TagLocation& location) {
  RoleSet named{};
  walk_items(items, location, [&](const RawItem& item) {
    if (auto name = picture_item(item); name && name->known) named[name->role] = true;
  });
  TagBuilder builder(named);
  walk_items(items, location, [&](const RawItem& item) { builder.add(item); });
  return builder.finish();
}

// ----- Writing -----

// An item of the tag being written.
struct NewItem {
  std::string key;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> value;
  // For "Track"/"Disc": the value is formed from the pair's entries at the end.
  std::optional<std::pair<GenericKey, GenericKey>> pair;
  bool dropped = false;  // a pair without a text half: no item after all
};

// Items in order, found by key with ASCII case ignored, as APE keys are
// unique that way. Tags of many thousand entries stay linear.
class ItemList {
 public:
  NewItem* find(std::string_view key) {
    auto it = index_.find(folded(key));
    return it == index_.end() ? nullptr : &items_[it->second];
  }
  void add(NewItem item) {
    index_.emplace(folded(item.key), items_.size());
    items_.push_back(std::move(item));
  }
  // Leaves the item of the key out of the tag.
  void remove(std::string_view key) {
    auto it = index_.find(folded(key));
    if (it == index_.end()) return;
    items_[it->second].dropped = true;
    index_.erase(it);
  }
  // Replaces the item of the same key (keeping its place), or adds it.
  void put(NewItem item) {
    if (NewItem* same = find(item.key)) {
      *same = std::move(item);
    } else {
      add(std::move(item));
    }
  }
  std::vector<NewItem>& items() { return items_; }

 private:
  static std::string folded(std::string_view key) {
    std::string out(key);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::vector<NewItem> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

std::uint32_t type_flags(ItemType type) {
  switch (type) {
    case ItemType::Text: return 0;
    case ItemType::Binary: return 1u << kTypeShift;
    case ItemType::Locator: return 2u << kTypeShift;
  }
  return 0;
}

ItemType entry_type(const EntryValue& value) {
  if (std::holds_alternative<std::string>(value)) return ItemType::Text;
  if (std::holds_alternative<Locator>(value)) return ItemType::Locator;
  return ItemType::Binary;
}

std::vector<std::uint8_t> entry_bytes(const EntryValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return std::vector<std::uint8_t>(text->begin(), text->end());
  }
  if (const auto* locator = std::get_if<Locator>(&value)) {
    return std::vector<std::uint8_t>(locator->url.begin(), locator->url.end());
  }
  return std::get<std::vector<std::uint8_t>>(value);
}

std::optional<std::pair<GenericKey, GenericKey>> pair_of(GenericKey key) {
  switch (key) {
    case GenericKey::TrackNoKey:
    case GenericKey::TrackOfKey:
      return std::pair{GenericKey::TrackNoKey, GenericKey::TrackOfKey};
    case GenericKey::DiscNoKey:
    case GenericKey::DiscOfKey:
      return std::pair{GenericKey::DiscNoKey, GenericKey::DiscOfKey};
    default:
      return std::nullopt;
  }
}

const std::string* first_text(const GenericTag& tag, GenericKey key) {
  for (const TagEntry& entry : tag.entries) {
    if (entry.key.is(key)) {
      if (const std::string* text = entry.text()) return text;
    }
  }
  return nullptr;
}

// "n", "n/t", "0/t", or nothing.
std::optional<std::string> pair_text(const GenericTag& tag,
                                     std::pair<GenericKey, GenericKey> keys) {
  const std::string* number = first_text(tag, keys.first);
  const std::string* total = first_text(tag, keys.second);
  if (number && total) return *number + "/" + *total;
  if (number) return *number;
  if (total) return "0/" + *total;
  return std::nullopt;
}

// The items for the tag's entries. APE keys are unique (ASCII case
// ignored), so several text values of one key become one item, separated by
// NUL as APEv2 stores lists; an entry that cannot join the item of its key
// (a second binary value, a locator after text) is left out.
ItemList items_from_entries(const GenericTag& tag) {
  ItemList items;
  for (const TagEntry& entry : tag.entries) {
    std::string key;
    std::optional<std::pair<GenericKey, GenericKey>> pair;
    if (entry.key.is_generic()) {
      GenericKey generic = std::get<GenericKey>(entry.key.value);
      auto field = field_for_key(TagFormat::APE, generic);
      if (!field) continue;
      key = std::string(*field);
      pair = pair_of(generic);
    } else {
      key = *entry.key.free_name();
    }
    if (!writable_key(key)) continue;

    NewItem* existing = items.find(key);
    if (pair) {
      if (!entry.text()) continue;
      if (existing == nullptr) {
        items.add(NewItem{std::move(key), 0, {}, pair});
      } else if (!existing->pair) {
        // The number/total entries decide "Track" and "Disc", under the
        // pair's own name.
        *existing = NewItem{std::move(key), 0, {}, pair};
      }
      continue;
    }
    ItemType type = entry_type(entry.value);
    if (existing == nullptr) {
      items.add(NewItem{std::move(key), type_flags(type), entry_bytes(entry.value), {}});
    } else if (!existing->pair && type != ItemType::Binary &&
               existing->flags == type_flags(type)) {
      existing->value.push_back(0);
      std::vector<std::uint8_t> more = entry_bytes(entry.value);
      existing->value.insert(existing->value.end(), more.begin(), more.end());
    }
  }
  for (NewItem& item : items.items()) {
    if (!item.pair) continue;
    auto text = pair_text(tag, *item.pair);
    if (text) {
      item.value.assign(text->begin(), text->end());
    } else {
      item.dropped = true;
    }
  }
  return items;
}

// Each picture as a "Cover Art (<role>)" item: the description (up to a
// NUL it may hold, which would end it), a 0 byte, the picture. One picture
// per role, the first. The pictures follow the entries, where a second save
// puts them too; an entry item of a picture's name gives way to it.
void add_picture_items(const GenericTag& tag, ItemList& items) {
  RoleSet written{};
  for (const TagPicture& picture : tag.pictures) {
    PictureRole role = written_role(picture.role);
    if (written[role]) continue;
    written[role] = true;
    std::vector<std::uint8_t> value;
    if (picture.description) {
      std::string_view description = *picture.description;
      description = description.substr(0, description.find('\0'));
      value.assign(description.begin(), description.end());
    }
    value.reserve(value.size() + 1 + picture.data.size());
    value.push_back(0);
    value.insert(value.end(), picture.data.begin(), picture.data.end());
    std::string key = cover_key(role);
    items.remove(key);
    items.add(NewItem{std::move(key), type_flags(ItemType::Binary), std::move(value), {}});
  }
}

// The read-only items of an old tag, as stored (flags and value unchanged).
void collect_read_only(std::span<const std::uint8_t> items, const TagLocation& location,
                       ItemList& carried) {
  walk_items(items, location, [&](const RawItem& item) {
    if ((item.flags & kReadOnly) == 0 || !writable_key(item.key)) return;
    if (carried.find(item.key) != nullptr) return;
    carried.add(NewItem{std::string(item.key), item.flags,
                        std::vector<std::uint8_t>(item.value.begin(), item.value.end()),
                        {}});
  });
}

void put_descriptor(std::vector<std::uint8_t>& out, std::uint32_t tag_size,
                    std::uint32_t item_count, std::uint32_t flags) {
  out.insert(out.end(), kMarker.begin(), kMarker.end());
  put_le32(out, kVersion2);
  put_le32(out, tag_size);
  put_le32(out, item_count);
  put_le32(out, flags);
  out.insert(out.end(), 8, 0);
}

std::expected<std::vector<std::uint8_t>, TagError> render(const std::vector<NewItem>& items) {
  if (items.empty()) return std::vector<std::uint8_t>{};
  std::uint64_t items_size = 0;
  for (const NewItem& item : items) items_size += 8 + item.key.size() + 1 + item.value.size();
  std::uint64_t tag_size = items_size + kFooterSize;
  // A tag that the reader would pass over (items above the allocation
  // limit, or more of them than any real tag holds) would read as no tag,
  // and the next save would replace it with only what it writes.
  if (items_size > kAllocationLimit || items.size() > kMaxItems) {
    return std::unexpected(TagError::of(TagError::Kind::TooLarge));
  }
  auto size32 = static_cast<std::uint32_t>(tag_size);
  auto count32 = static_cast<std::uint32_t>(items.size());

  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + tag_size);
  put_descriptor(out, size32, count32, kHeaderFlags);
  for (const NewItem& item : items) {
    put_le32(out, static_cast<std::uint32_t>(item.value.size()));
    put_le32(out, item.flags);
    out.insert(out.end(), item.key.begin(), item.key.end());
    out.push_back(0);
    out.insert(out.end(), item.value.begin(), item.value.end());
  }
  put_descriptor(out, size32, count32, kFooterFlags);
  return out;
}

}  // namespace

// ----- Locating -----
//
// One finder per question, over a byte source: the parse, the writers and
// the tests all ask through it, so no two callers can see different tags in
// the same bytes.

std::expected<std::optional<TagLocation>, ParseError> find_tag_ending_at(ByteSource& source,
                                                                         std::uint64_t end) {
  if (end < kFooterSize) return std::optional<TagLocation>{};
  auto footer = source.read_at(end - kFooterSize, kFooterSize);
  if (!footer) return std::unexpected(ParseError::io(footer.error()));
  if (footer->size() != kFooterSize) return std::optional<TagLocation>{};
  auto location = footer_location(*footer, end);
  if (location && location->has_header) {
    auto marker = source.read_at(location->start, kMarker.size());
    if (!marker) return std::unexpected(ParseError::io(marker.error()));
    confirm_header(*location, has_marker(*marker));
  }
  return location;
}

// A header is believed only with the footer that it declares: a header
// alone could claim any stretch of the audio as its tag, and a save would
// then remove that audio with it.
bool footer_confirms(const std::optional<TagLocation>& header,
                     const std::optional<TagLocation>& footer) {
  return header && footer && footer->start == header->start &&
         footer->item_count == header->item_count;
}

std::expected<std::optional<TagLocation>, ParseError> find_tag_starting_at(ByteSource& source,
                                                                           std::uint64_t start) {
  auto size = source.size();
  if (!size) return std::unexpected(ParseError::io(size.error()));
  if (start > *size) return std::optional<TagLocation>{};
  auto header = source.read_at(start, kHeaderSize);
  if (!header) return std::unexpected(ParseError::io(header.error()));
  auto location = header_location(*header, start, *size);
  if (!location) return location;
  auto footer = find_tag_ending_at(source, location->end);
  if (!footer) return std::unexpected(footer.error());
  if (!footer_confirms(location, *footer)) return std::optional<TagLocation>{};
  return location;
}

// The end before a trailing ID3v1 block, by the block's own rule
// (id3v1::is_trailing_block): a "TAG" 128 bytes before the end whose last
// 32 bytes begin an APE footer is the end of an APE tag, not a block.
std::expected<std::optional<TagLocation>, ParseError> find_trailing_tag(ByteSource& source) {
  auto size = source.size();
  if (!size) return std::unexpected(ParseError::io(size.error()));
  std::uint64_t end = *size;
  if (*size >= id3v1::kBlockSize) {
    auto last = source.read_at(*size - id3v1::kBlockSize, id3v1::kBlockSize);
    if (!last) return std::unexpected(ParseError::io(last.error()));
    if (id3v1::is_trailing_block(*last)) end -= id3v1::kBlockSize;
  }
  return find_tag_ending_at(source, end);
}

GenericTag parse_tag(std::span<const std::uint8_t> content, const TagLocation& location) {
  return parse_items(item_bytes(content, location), location);
}

// ----- Reading -----

namespace {

std::expected<std::optional<GenericTag>, ParseError> read_at_location(
    ByteSource& source, const std::optional<TagLocation>& location) {
  if (!location) return std::optional<GenericTag>{};
  return read_tag_at(source, *location);
}

}  // namespace

std::expected<std::optional<GenericTag>, ParseError> read_tag_at(ByteSource& source,
                                                                 const TagLocation& location) {
  const std::uint64_t items_size = location.items_size();
  // A tag this large could be real, but reading it would pass the limit;
  // without it the audio is still readable.
  if (items_size > kAllocationLimit) return std::optional<GenericTag>{};
  auto items = source.read_at(location.items_start(), items_size);
  if (!items) return std::unexpected(ParseError::io(items.error()));
  if (items->size() != items_size) return std::optional<GenericTag>{};
  return parse_items(*items, location);
}

std::expected<std::optional<GenericTag>, ParseError> read_tag_ending_at(ByteSource& source,
                                                                        std::uint64_t end) {
  auto location = find_tag_ending_at(source, end);
  if (!location) return std::unexpected(location.error());
  return read_at_location(source, *location);
}

std::expected<std::optional<GenericTag>, ParseError> read_tag_starting_at(ByteSource& source,
                                                                          std::uint64_t start) {
  auto location = find_tag_starting_at(source, start);
  if (!location) return std::unexpected(location.error());
  return read_at_location(source, *location);
}

std::expected<std::optional<GenericTag>, ParseError> read_trailing_tag(ByteSource& source) {
  auto location = find_trailing_tag(source);
  if (!location) return std::unexpected(location.error());
  return read_at_location(source, *location);
}

// ----- Writing -----

std::expected<std::vector<std::uint8_t>, TagError> read_item_bytes(ByteSource& source,
                                                                   const TagLocation& location) {
  const std::uint64_t size = location.items_size();
  if (size > kAllocationLimit) return std::unexpected(TagError::of(TagError::Kind::TooLarge));
  auto items = source.read_at(location.items_start(), size);
  if (!items) return std::unexpected(TagError::io_error(items.error()));
  return std::move(*items);
}

bool items_fill_tag(std::span<const std::uint8_t> items, const TagLocation& location) {
  return walk_items(items, location, [](const RawItem&) {});
}

std::expected<std::vector<std::uint8_t>, TagError> render_tag(const GenericTag& tag,
                                                              std::span<const OldTag> old) {
  ItemList items = items_from_entries(tag);
  add_picture_items(tag, items);
  ItemList carried;
  for (const OldTag& o : old) collect_read_only(o.items, o.location, carried);
  // A read-only item keeps its value, whatever the tag says for its key.
  for (NewItem& item : carried.items()) items.put(std::move(item));
  std::erase_if(items.items(), [](const NewItem& item) { return item.dropped; });
  return render(items.items());
}

}  // namespace audio::ape
