// APEv2 tags (and APEv1 for reading): a 32-byte footer, items, and an
// optional 32-byte header, found at the end of a file (before an ID3v1
// block) or, rarely, right after a leading ID3v2 tag.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "../byte_source.h"
#include "../generic_tag.h"
#include "../tag_error.h"

namespace audio::ape {

inline constexpr std::size_t kFooterSize = 32;
inline constexpr std::size_t kHeaderSize = 32;

// Where an APE tag lies in its content: [start, end), `start` taking in the
// header when there is one. Every location handed out has been checked to
// fit the content it was found in.
struct TagLocation {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t version = 0;     // 1000 (APEv1) or 2000 (APEv2)
  std::uint32_t item_count = 0;  // as the footer (or header) declares it
  bool has_header = false;

  std::uint64_t items_start() const { return start + (has_header ? kHeaderSize : 0); }
  std::uint64_t items_end() const { return end - kFooterSize; }
  std::uint64_t items_size() const { return items_end() - items_start(); }
};

// Locating tags. A footer or header whose sizes do not fit (a tag larger
// than the bytes before `end`, an item count that the item bytes cannot
// hold or that no real tag reaches, an unknown version) is no tag: nullopt,
// not a failure, so that a damaged trailer never makes the audio in front
// of it unreadable. They fail only on I/O errors.

// The tag whose 32-byte footer ends at `end`.
std::expected<std::optional<TagLocation>, ParseError> find_tag_ending_at(ByteSource& source,
                                                                         std::uint64_t end);

// The tag whose 32-byte header starts at `start` (the header flag must be
// set) and whose footer confirms it, such as one right after a leading
// ID3v2 tag.
std::expected<std::optional<TagLocation>, ParseError> find_tag_starting_at(ByteSource& source,
                                                                           std::uint64_t start);

// The tag at the end of the content: the one whose footer ends before a
// trailing ID3v1 block (id3v1::is_trailing_block of the last 128 bytes), or
// at the very end when there is none.
std::expected<std::optional<TagLocation>, ParseError> find_trailing_tag(ByteSource& source);

// The tag at `location` of `content` (a location found in that content).
// Items yield entries in stored order; a damaged item ends the walk and the
// items before it are kept.
GenericTag parse_tag(std::span<const std::uint8_t> content, const TagLocation& location);

// Reading tags. Text items (UTF-8) give one entry per NUL-separated value;
// "Track" and "Disc" split at the first "/" instead. Binary items give raw
// bytes and locator items their bytes as stored. Generic keys by the key
// table, every other item under a free key that is its name. A binary item
// "Cover Art (<role name>)" (ASCII case ignored; an unknown name is role 0)
// holding a description, a 0 byte and the picture is a picture, its MIME
// type named by the content sniffer; one picture per role, the first.

// The APE tag whose footer ends at `end` in `source`, or nullopt when there
// is none. A tag whose items pass the allocation limit is passed over
// (nullopt) as well: it cannot be read, but the audio still can.
std::expected<std::optional<GenericTag>, ParseError> read_tag_ending_at(ByteSource& source,
                                                                        std::uint64_t end);
// The APE tag whose header starts at `start`, or nullopt.
std::expected<std::optional<GenericTag>, ParseError> read_tag_starting_at(ByteSource& source,
                                                                          std::uint64_t start);
// The trailing APE tag (see find_trailing_tag), or nullopt.
std::expected<std::optional<GenericTag>, ParseError> read_trailing_tag(ByteSource& source);

// The APE tag at `location` (found in `source`), or nullopt when its items
// pass the allocation limit or cannot all be read.
std::expected<std::optional<GenericTag>, ParseError> read_tag_at(ByteSource& source,
                                                                 const TagLocation& location);

// ----- Writing -----

// An old tag whose read-only items a new tag carries.
struct OldTag {
  TagLocation location;
  std::vector<std::uint8_t> items;  // the bytes between header and footer
};

// Whether `items` (of the tag at `location`) are the declared items, each
// whole, the last ending at the footer: a tag a save may replace. Other
// bytes behind a footer, damage or audio that a hostile footer claims,
// give items that do not fill it.
bool items_fill_tag(std::span<const std::uint8_t> items, const TagLocation& location);

// The item bytes of the tag at `location`; TooLarge above the allocation
// limit.
std::expected<std::vector<std::uint8_t>, TagError> read_item_bytes(ByteSource& source,
                                                                   const TagLocation& location);

// The whole APEv2 tag (header, items, footer) for the tag's entries and
// pictures (one "Cover Art (<role name>)" item per role, the first picture
// of each), with the read-only items of `old` carried (they keep their
// value whatever the tag says for their key); no bytes when there is no
// item. TooLarge when the reader would pass the tag over: items above the
// allocation limit, or more items than a real tag holds.
std::expected<std::vector<std::uint8_t>, TagError> render_tag(const GenericTag& tag,
                                                              std::span<const OldTag> old);

}  // namespace audio::ape
