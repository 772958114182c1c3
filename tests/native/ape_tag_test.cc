/*
 * Builds APE tags byte by byte in memory and checks how the code under test finds, reads and
 * writes them. The helpers lay out items, headers, footers, ID3v1 blocks and ID3v2 tags, which the
 * tests join around a stretch of filler audio. Read tests run the finders and readers over those
 * bytes and compare ranges, entries and pictures; write tests let splice_writers::write_tag change
 * a buffer in place and compare the result with a layout built by hand or read it back. Damaged
 * tags go through both paths, so that whatever the reader rejects is also seen to survive a save.
 * The last two tests swap real files with mutagen, and are skipped where Python cannot import it.
 */
#include "splice_writers.h"
#include "audio/tags/ape_tag.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/tags/id3v1.h"
#include "sample_audio.h"

namespace {

using audio::GenericKey;
using audio::GenericTag;
using audio::Locator;
using audio::MemorySource;
using audio::TagEntry;
using audio::TagFormat;
using audio::TagKey;
using audio::WriteSettings;
namespace ape = audio::ape;
using sample_audio::id3v1_block;

using Bytes = std::vector<std::uint8_t>;

// The view's length decides what is copied, so std::string("A\0B", 3) gives three bytes, while a
// plain literal ends at its first NUL.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Little-endian, lowest byte first: 2000 (0x7D0) becomes D0 07 00 00.
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads the layout put32 writes. The caller must ensure that four bytes exist from `at` on. The
// top byte is cast before its shift because a value of 0x80 or more, promoted to int, would be
// shifted into the sign bit.
[[maybe_unused]] std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// One item as it lies in the tag. It has no size field: make_tag takes the stored size from
// `value`, so a test that needs a wrong size has to patch the finished bytes.
struct Item {
  std::string key;
  std::uint32_t flags = 0;
  Bytes value;
};

// Bit 0 of an item's flags is read-only and bits 1 and 2 hold the value type: 0 text, 1 binary, 2
// locator, 3 reserved. The constants are already shifted, so kBinary | kReadOnly is 3 and the
// reserved type is 6.
constexpr std::uint32_t kText = 0, kBinary = 2, kLocator = 4, kReadOnly = 1;

// The flags are free, so this also builds locators and items of the reserved type whose value is
// easy to write as a string.
Item text_item(std::string key, std::string_view value, std::uint32_t flags = kText) {
  return Item{std::move(key), flags, bytes_of(value)};
}

// A tag laid out by hand, with every declared number open to tampering.
struct TagShape {
  // Several tests fill this struct by position, as in {{title}, 2000, false, 31u}, so the order of
  // the fields must stay as it is.
  std::vector<Item> items{};
  std::uint32_t version = 2000;
  // Besides leaving out the header bytes, false also clears the "has a header" bit in the default
  // footer flags. Setting footer_flags breaks that link, which is how a footer can claim a header
  // that is absent.
  bool header = true;
  std::optional<std::uint32_t> tag_size{};    // footer's, default: the true size
  std::optional<std::uint32_t> item_count{};  // footer's, default: the true count
  std::optional<std::uint32_t> footer_flags{};
};

// The 32-byte block that serves as header and as footer: 8 bytes of marker, four 32-bit numbers
// and 8 reserved zero bytes. Nothing is checked here, so impossible sizes and counts go in as
// given.
Bytes descriptor(std::uint32_t version, std::uint32_t size, std::uint32_t count,
                 std::uint32_t flags) {
  Bytes out = bytes_of("APETAGEX");
  put32(out, version);
  put32(out, size);
  put32(out, count);
  put32(out, flags);
  out.insert(out.end(), 8, 0);
  return out;
}

// Writes the items first, because the size and count in the header depend on them. For one item
// "Title" = "x" the body is 8 + 5 + 1 + 1 = 15 bytes, the declared size 47, and the whole tag 79
// bytes with a header or 47 without.
Bytes make_tag(const TagShape& shape) {
  Bytes body;
  for (const Item& item : shape.items) {
    put32(body, static_cast<std::uint32_t>(item.value.size()));
    put32(body, item.flags);
    body.insert(body.end(), item.key.begin(), item.key.end());
    body.push_back(0);
    body.insert(body.end(), item.value.begin(), item.value.end());
  }
  // The declared size covers the items and the footer but not the header, hence + 32 whether or
  // not there is a header.
  std::uint32_t size = shape.tag_size.value_or(static_cast<std::uint32_t>(body.size() + 32));
  std::uint32_t count = shape.item_count.value_or(static_cast<std::uint32_t>(shape.items.size()));
  // Bit 31 says that the tag has a header. Bit 30 stays clear, unlike in what the writer produces,
  // so tests that compare a written tag with this one skip both 32-byte ends.
  std::uint32_t flags = shape.footer_flags.value_or(shape.header ? 0x80000000u : 0u);
  Bytes out;
  // Bit 29 marks a descriptor as the header rather than the footer. Overridden sizes, counts and
  // flags go into the header too, so the two ends agree with each other even when both are wrong.
  if (shape.header) out = descriptor(shape.version, size, count, flags | 0x20000000u);
  out.insert(out.end(), body.begin(), body.end());
  Bytes footer = descriptor(shape.version, size, count, flags);
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A leading ID3v2.4 tag with `size` body bytes (all padding).
Bytes id3v2_tag(std::uint32_t size, bool footer = false) {
  // The tag header is 10 bytes: the marker, version 4, revision 0, the flags (0x10 announces a
  // footer) and four size bytes. The whole tag is thus size + 10 bytes, or size + 20 with a
  // footer.
  Bytes out = {'I', 'D', '3', 4, 0, static_cast<std::uint8_t>(footer ? 0x10 : 0)};
  // The size is stored in four groups of 7 bits, highest first, so no size byte has its top bit
  // set: 20 becomes 0 0 0 20, and 200 would become 0 0 1 72.
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back((size >> shift) & 0x7F);
  out.insert(out.end(), size, 0);
  if (footer) {
    // The footer repeats the header with its marker reversed, and the size field counts neither of
    // them. A reader that ignored the 0x10 flag would look for the next tag 10 bytes too early.
    Bytes f = {'3', 'D', 'I', 4, 0, 0x10};
    for (int shift = 21; shift >= 0; shift -= 7) f.push_back((size >> shift) & 0x7F);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// One repeated byte cannot contain a tag marker by chance. At 300 bytes it is also longer than an
// ID3v1 block, so a marker 128 bytes before the end can be placed inside it.
const Bytes kAudio = Bytes(300, 0x55);

// The finders over the bytes, where no read can fail.
std::optional<ape::TagLocation> found(
    const std::expected<std::optional<ape::TagLocation>, audio::ParseError>& result) {
  // The outer layer reports a failed read and the inner one whether there is a tag. A failed read
  // marks the test as failed but lets it go on, and then counts as no tag.
  EXPECT_TRUE(result.has_value());
  return result.value_or(std::nullopt);
}
std::optional<ape::TagLocation> trailing_location(const Bytes& content) {
  MemorySource source(content);
  return found(ape::find_trailing_tag(source));
}
std::optional<ape::TagLocation> location_starting_at(const Bytes& content, std::uint64_t start) {
  MemorySource source(content);
  return found(ape::find_tag_starting_at(source, start));
}
std::optional<ape::TagLocation> location_ending_at(const Bytes& content, std::uint64_t end) {
  MemorySource source(content);
  return found(ape::find_tag_ending_at(source, end));
}

// Gives nullopt both when there is no trailing tag and when the read fails, but the second case
// also fails the test. Callers can therefore use a false result as "no tag found".
std::optional<GenericTag> read_trailing(const Bytes& content) {
  MemorySource source(content);
  auto tag = ape::read_trailing_tag(source);
  // The error is evaluated only when the expectation fails, since gtest skips the streamed part
  // otherwise. It must stay in the stream: asking for error() on a result that holds a value is
  // not allowed.
  EXPECT_TRUE(tag) << tag.error().why;
  return tag ? *tag : std::nullopt;
}

// Tests vary the key and the value only. The other two fields get fixed contents, and
// expect_entries does not look at them.
TagEntry entry(TagKey key, audio::EntryValue value) {
  return TagEntry{std::move(key), std::move(value), "XXX", {}};
}

// The explicit std::string makes a key from free text, as opposed to one from a GenericKey. The
// name ends at its first NUL.
TagKey free_key(const char* name) { return TagKey(std::string(name)); }

// With {} this is a tag that has nothing to store, which the tests hand to the writer to clear a
// file's tag.
GenericTag ape_tag(std::vector<TagEntry> entries) {
  GenericTag tag(TagFormat::APE);
  tag.entries = std::move(entries);
  return tag;
}

// Compares keys and values in order. The size check must be fatal, as the loop indexes both lists;
// it leaves only this function, so the calling test goes on after a mismatch.
void expect_entries(const GenericTag& tag, const std::vector<TagEntry>& expected) {
  ASSERT_EQ(tag.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tag.entries[i].key, expected[i].key) << "entry " << i;
    EXPECT_EQ(tag.entries[i].value, expected[i].value) << "entry " << i;
  }
}

// ----- Reading -----

TEST(ApeTagRead, ItemsBecomeEntriesInStoredOrder) {
  Bytes cover = {0xFF, 0xD8, 0xFF, 0xE0};  // no 0 byte: no picture, an entry
  TagShape shape;
  // Key names match ignoring case and may have more than one spelling: "disc" is the disc number,
  // and "Album Artist" and "ALBUMARTIST" give the same generic key without being merged.
  shape.items = {
      text_item("Title", "Song"),
      text_item("ARTIST", "Band"),
      text_item("Album Artist", "Various"),
      text_item("ALBUMARTIST", "Also various"),
      text_item("Track", "3/12"),
      text_item("disc", "2"),
      text_item("Year", "1999"),
      text_item("Composer", std::string("A\0B", 3)),
      Item{"Cover Art (Front)", kBinary, cover},
      text_item("Homepage", "https://example.org/", kLocator),
      text_item("Reserved", "raw", 6),  // type 3 is reserved: kept as bytes
      text_item("Broken", "ok\xFFok"),
  };
  auto tag = read_trailing(concat({kAudio, make_tag(shape)}));
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->format, TagFormat::APE);
  EXPECT_TRUE(tag->pictures.empty());
  // Twelve items become fourteen entries, because "3/12" splits into number and total and "A\0B"
  // into two values. The byte 0xFF is not valid UTF-8 and comes back as the three bytes of U+FFFD.
  expect_entries(*tag, {
                           entry(GenericKey::TitleKey, std::string("Song")),
                           entry(GenericKey::ArtistKey, std::string("Band")),
                           entry(GenericKey::AlbumArtistsKey, std::string("Various")),
                           entry(GenericKey::AlbumArtistsKey, std::string("Also various")),
                           entry(GenericKey::TrackNoKey, std::string("3")),
                           entry(GenericKey::TrackOfKey, std::string("12")),
                           entry(GenericKey::DiscNoKey, std::string("2")),
                           entry(GenericKey::YearKey, std::string("1999")),
                           entry(free_key("Composer"), std::string("A")),
                           entry(free_key("Composer"), std::string("B")),
                           entry(free_key("Cover Art (Front)"), cover),
                           entry(free_key("Homepage"), Locator{"https://example.org/"}),
                           entry(free_key("Reserved"), bytes_of("raw")),
                           entry(free_key("Broken"), std::string("ok\xEF\xBF\xBDok")),
                       });
}

TEST(ApeTagRead, PairSplitIsNotTrimmed) {
  struct Case {
    const char* text;
    std::string number;
    std::optional<std::string> total;
  };
  const Case cases[] = {
      {"3", "3", std::nullopt}, {"3/12", "3", "12"}, {" 3 / 12 ", " 3 ", " 12 "},
      {"/5", "", "5"},          {"1/2/3", "1", "2/3"}, {"", "", std::nullopt},
  };
  // The split is at the first slash, so "1/2/3" gives "1" and "2/3". Spaces stay with the half
  // they are in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TagShape shape;
    shape.items = {text_item("TRACK", c.text)};
    auto tag = read_trailing(make_tag(shape));
    ASSERT_TRUE(tag);
    // The number entry is expected even where it is empty, as for "/5" or an empty text. A total
    // is expected only where the text has a slash.
    std::vector<TagEntry> expected = {entry(GenericKey::TrackNoKey, c.number)};
    if (c.total) expected.push_back(entry(GenericKey::TrackOfKey, *c.total));
    expect_entries(*tag, expected);
  }
}

TEST(ApeTagRead, NulSeparatedValuesAreEntriesOfTheirOwn) {
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> values;
  };
  // NUL separates values rather than ending them, so n NULs make n + 1 values. "A\0\0B\0" has
  // three and gives four values, the last one empty.
  const Case cases[] = {
      {"one value", "A", {"A"}},
      {"two values", std::string("A\0B", 3), {"A", "B"}},
      {"empty values stay", std::string("A\0\0B\0", 5), {"A", "", "B", ""}},
      {"a lone NUL is two empty values", std::string("\0", 1), {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagShape shape;
    // The second item shows that the split stays inside its own item and that later entries keep
    // their place.
    shape.items = {text_item("Artists", c.value), text_item("Title", "T")};
    auto tag = read_trailing(make_tag(shape));
    ASSERT_TRUE(tag);
    std::vector<TagEntry> expected;
    for (const std::string& v : c.values) expected.push_back(entry(GenericKey::ArtistsKey, v));
    expected.push_back(entry(GenericKey::TitleKey, std::string("T")));
    expect_entries(*tag, expected);
    // A save joins them back to the same bytes.
    Bytes written;
    ASSERT_TRUE(splice_writers::write_tag(written, *tag, WriteSettings{}));
    Bytes expected_bytes = make_tag(shape);
    // The two 32-byte ends are left out because the writer's flags differ from make_tag's. All
    // four iterators are given, so a difference in length fails as well.
    EXPECT_TRUE(std::equal(expected_bytes.begin() + 32, expected_bytes.end() - 32, written.begin() + 32,
                           written.end() - 32));
  }
}

TEST(ApeTagRead, ValuesPastTheEntryBudgetStayInOneEntry) {
  // More NUL-separated values than a tag may make entries: the item is one
  // entry, written back as it was.
  std::string many(70000, '\0');
  // Split up, these 70000 NULs would be 70001 entries.
  TagShape shape;
  shape.items = {text_item("Lyrics", many), text_item("Genre", std::string("a\0b", 3))};
  auto tag = read_trailing(make_tag(shape));
  ASSERT_TRUE(tag);
  // The oversized item keeps its bytes in one entry and does not use up the budget: the Genre item
  // after it is still split in two.
  expect_entries(*tag, {entry(free_key("Lyrics"), many), entry(GenericKey::GenreKey, std::string("a")),
                        entry(GenericKey::GenreKey, std::string("b"))});
}

// The stored form of a cover: description, one zero byte, image data. The first zero byte ends the
// description, so the data may hold zeros of its own, as kPng and kJpeg do.
Bytes picture_value(std::string_view description, const Bytes& data) {
  Bytes out = bytes_of(description);
  out.push_back(0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// These are only the first bytes of an image. That is enough for the reader to tell the type,
// which it takes from the data since the item stores no type.
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0};
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10};
const Bytes kGif = {'G', 'I', 'F', '8', '9', 'a'};

TEST(ApeTagRead, CoverItemsArePictures) {
  using audio::PictureMime;
  TagShape shape;
  // The name in brackets gives the role, ignoring case: Front is 3, Back 4, Band Logotype 19,
  // Publisher Logotype 20 and Other 0. Ten items go in; five come out as pictures, and the other
  // five as six entries because the Leaflet text splits at its NUL.
  shape.items = {
      Item{"Cover Art (Front)", kBinary, picture_value("front.png", kPng)},
      Item{"cover art (BACK)", kBinary, picture_value("", kJpeg)},
      Item{"Cover Art (Band Logotype)", kBinary, picture_value("logo", bytes_of("xyz"))},
      // An unknown name is role 0, but not where an item has that role's
      // own name: that one is the picture, the other stays an entry.
      Item{"Cover Art (Sleeve)", kBinary, picture_value("s", kGif)},
      Item{"Cover Art (Other)", kBinary, picture_value("o", kGif)},
      Item{"COVER ART (BACK)", kBinary, picture_value("again", kGif)},  // a second back cover
      Item{"Cover Art (Media)", kBinary, bytes_of("no zero byte")},   // an entry
      Item{"Cover Art (Leaflet)", kText, picture_value("t", kGif)},   // text: entries
      Item{"Cover Art Front", kBinary, picture_value("f", kGif)},     // not the form
      Item{"Cover Art (Publisher Logotype)", kBinary | kReadOnly, picture_value("", {})},
  };
  auto tag = read_trailing(concat({kAudio, make_tag(shape)}));
  ASSERT_TRUE(tag);
  // What the reader should make of one cover item. The type is absent when the data begins like no
  // known image, and the description is absent, not empty, when nothing stands before the zero
  // byte.
  struct Expected {
    audio::PictureRole role;
    std::optional<PictureMime::Kind> mime;
    std::optional<std::string> description;
    Bytes data;
  };
  // Pictures keep the order of their items. The entry for role 0 is the item named Other, not the
  // Sleeve item stored before it.
  const Expected pictures[] = {
      {3, PictureMime::Kind::PNG, "front.png", kPng},
      {4, PictureMime::Kind::JPEG, std::nullopt, kJpeg},
      {19, std::nullopt, "logo", bytes_of("xyz")},
      {0, PictureMime::Kind::GIF, "o", kGif},
      {20, std::nullopt, std::nullopt, {}},
  };
  // Fatal, because the loop indexes the tag's list by the length of this table.
  ASSERT_EQ(tag->pictures.size(), std::size(pictures));
  for (std::size_t i = 0; i < std::size(pictures); ++i) {
    SCOPED_TRACE(i);
    const audio::TagPicture& got = tag->pictures[i];
    EXPECT_EQ(got.role, pictures[i].role);
    EXPECT_EQ(got.mime.has_value(), pictures[i].mime.has_value());
    // Whether a type is present has been compared above; the kinds are read only when both sides
    // have one.
    if (got.mime && pictures[i].mime) {
      EXPECT_EQ(got.mime->kind, *pictures[i].mime);
    }
    EXPECT_EQ(got.description, pictures[i].description);
    EXPECT_EQ(got.data, pictures[i].data);
  }
  // Items that are not pictures keep their whole value, description and zero byte included, so
  // that a save can store the same bytes again.
  expect_entries(*tag, {
                           entry(free_key("Cover Art (Sleeve)"), picture_value("s", kGif)),
                           entry(free_key("COVER ART (BACK)"), picture_value("again", kGif)),
                           entry(free_key("Cover Art (Media)"), bytes_of("no zero byte")),
                           entry(free_key("Cover Art (Leaflet)"), std::string("t")),
                           entry(free_key("Cover Art (Leaflet)"), std::string("GIF89a")),
                           entry(free_key("Cover Art Front"), picture_value("f", kGif)),
                       });

  // A save keeps both items of role 0 as they were, and the back cover as
  // it was read (the two back covers are one key ignoring case: the
  // picture stands for it).
  Bytes written;
  ASSERT_TRUE(splice_writers::write_tag(written, *tag, WriteSettings{}));
  auto again = read_trailing(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pictures.size(), std::size(pictures));
  // Looks an entry up by its exact key and returns the first match, so the check does not depend
  // on where the writer puts the entry.
  auto value_of = [&](const char* key) -> std::optional<audio::EntryValue> {
    for (const auto& e : again->entries) {
      if (e.key == free_key(key)) return e.value;
    }
    return std::nullopt;
  };
  // Had the Sleeve item been turned into a role 0 picture, it would have clashed with the Other
  // item on saving and one of the two would be lost.
  EXPECT_EQ(value_of("Cover Art (Sleeve)"), audio::EntryValue(picture_value("s", kGif)));
  EXPECT_EQ(again->pictures[3].description, "o");
}

TEST(ApeTagRead, VersionOneItemsAreTextWhateverTheirFlags) {
  TagShape shape;
  shape.version = 1000;
  shape.header = false;
  // The flags are 3, which in a version 2000 tag would mean a read-only binary value. In a version
  // 1000 tag they are ignored and the value is text.
  shape.items = {Item{"Title", kBinary | kReadOnly, bytes_of("v1")}};
  auto tag = read_trailing(concat({kAudio, make_tag(shape)}));
  ASSERT_TRUE(tag);
  expect_entries(*tag, {entry(GenericKey::TitleKey, std::string("v1"))});
}

TEST(ApeTagLocate, HeaderFooterAndId3v1) {
  TagShape shape;
  shape.items = {text_item("Title", "x")};
  Bytes with_header = make_tag(shape);
  shape.header = false;
  Bytes without_header = make_tag(shape);

  struct Case {
    const char* name;
    Bytes content;
    std::uint64_t start, end;
    bool has_header;
  };
  // The audio is 300 bytes and the tag 79 with a header or 47 without, so the expected ranges are
  // 300 to 379 and 300 to 347. The 128 bytes of an ID3v1 block lie after `end` and are not part of
  // the range.
  const std::uint64_t a = kAudio.size();
  Case cases[] = {
      {"header and footer", concat({kAudio, with_header}), a, a + with_header.size(), true},
      {"footer only", concat({kAudio, without_header}), a, a + without_header.size(), false},
      {"before an ID3v1 block", concat({kAudio, with_header, id3v1_block("t")}), a,
       a + with_header.size(), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto location = trailing_location(c.content);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->start, c.start);
    EXPECT_EQ(location->end, c.end);
    EXPECT_EQ(location->has_header, c.has_header);
    EXPECT_EQ(location->item_count, 1u);
  }

  // A footer that claims a header which is not there: the tag starts at its
  // items, and the audio before it is not counted in.
  TagShape lying;
  // Only the flag is wrong here; the size and the count are true.
  lying.header = false;
  lying.footer_flags = 0x80000000u;
  lying.items = {text_item("Title", "x")};
  Bytes content = concat({kAudio, make_tag(lying)});
  auto location = trailing_location(content);
  ASSERT_TRUE(location);
  // The declared size is 47, so the items start at 300. Believing the flag would move the start to
  // 268, and a save would then cut off the last 32 bytes of audio.
  EXPECT_EQ(location->start, kAudio.size());
  EXPECT_FALSE(location->has_header);
  auto tag = read_trailing(content);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->entries.size(), 1u);
}

TEST(ApeTagLocate, TagMarkerInsideTheTagIsNoId3v1Block) {
  // A binary value that holds an empty tag's footer followed by "TAG"
  // exactly 128 bytes before the end of the content.
  Bytes value = descriptor(2000, 32, 0, 0);
  Bytes marker = bytes_of("TAG");
  value.insert(value.end(), marker.begin(), marker.end());
  // The value is 32 + 3 + 93 = 128 bytes. From "TAG" to its end are 96 bytes, and the real footer
  // adds 32, which puts "TAG" exactly 128 bytes before the end of the content.
  value.resize(value.size() + 93, 'z');  // 96 bytes from "TAG" to the footer
  TagShape shape;
  shape.items = {text_item("Title", "real"), Item{"Blob", kBinary, value}};
  Bytes content = concat({kAudio, make_tag(shape)});
  // The APE footer at the end says this "TAG" is no ID3v1 block, for the
  // ID3v1 side too.
  EXPECT_FALSE(audio::id3v1::ends_with_block(content));

  // Taking "TAG" for an ID3v1 block would lead the finder to the empty tag's footer inside the
  // value, since that footer ends just before the marker. The range must cover the outer tag
  // instead.
  auto location = trailing_location(content);
  ASSERT_TRUE(location);
  EXPECT_EQ(location->start, kAudio.size());
  EXPECT_EQ(location->end, content.size());
  auto tag = read_trailing(content);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->entries.size(), 2u);

  Bytes written = content;
  // Clearing must cut the outer tag as a whole. Cutting only the inner one would leave a broken
  // tag behind the audio.
  ASSERT_TRUE(splice_writers::write_tag(written, ape_tag({}), WriteSettings{}));
  EXPECT_EQ(written, kAudio);

  // A tag shorter than 128 bytes behind audio bytes that happen to read
  // "TAG" 128 bytes before the end.
  Bytes small = make_tag(TagShape{{text_item("Title", "x")}});
  // The tag is 79 bytes, which puts the marker at 300 + 79 - 128 = 251, inside the audio. With a
  // tag of 128 bytes or more the write below would land outside that buffer.
  ASSERT_LT(small.size(), 128u);
  Bytes audio = kAudio;
  std::memcpy(audio.data() + audio.size() + small.size() - 128, "TAG", 3);
  content = concat({audio, small});
  EXPECT_FALSE(audio::id3v1::ends_with_block(content));
  location = trailing_location(content);
  ASSERT_TRUE(location);
  EXPECT_EQ(location->start, audio.size());
}

TEST(ApeTagLocate, DamagedFooterAtTheEndBehindATagMarker) {
  // The last 128 bytes begin with "TAG" and their last 32 with an APE
  // footer that does not hold: by the ID3v1 rule they are no block, so no
  // tag ends 128 bytes before the end either, and a write leaves the old
  // tag alone rather than taking it for the trailing one.
  Bytes before = make_tag(TagShape{{text_item("Title", "old")}});
  Bytes tail(128, 'z');
  std::memcpy(tail.data(), "TAG", 3);
  // Version 3000 is what makes this footer invalid. Its marker alone is enough to rule out an
  // ID3v1 block.
  Bytes bad_footer = descriptor(3000, 32, 0, 0);
  std::copy(bad_footer.begin(), bad_footer.end(), tail.end() - 32);
  Bytes content = concat({kAudio, before, tail});
  EXPECT_FALSE(audio::id3v1::ends_with_block(content));
  EXPECT_FALSE(trailing_location(content));
  EXPECT_FALSE(read_trailing(content));

  Bytes written = content;
  ASSERT_TRUE(splice_writers::write_tag(written, ape_tag({entry(GenericKey::TitleKey, std::string("new"))}),
                                        WriteSettings{}));
  // Everything that was there, old tag and odd tail included, must stay in front unchanged. The
  // new tag starts at the old end of the content, not 128 bytes before it.
  EXPECT_TRUE(std::equal(content.begin(), content.end(), written.begin()));
  auto location = trailing_location(written);
  ASSERT_TRUE(location);
  EXPECT_EQ(location->start, content.size());
}

TEST(ApeTagLocate, ABlockEndingInAFooterMarkerIsNoId3v1Block) {
  // A tag, then 128 bytes that start "TAG" and end in a damaged APE footer
  // (version 0): no ID3v1 block, so no tag before it either.
  Bytes block = id3v1_block("t");
  Bytes footer = descriptor(0, 32, 0, 0);
  std::copy(footer.begin(), footer.end(), block.end() - 32);
  Bytes content = concat({kAudio, make_tag(TagShape{{text_item("Title", "x")}}), block});
  MemorySource source(content);
  // Calls the finder directly to check the two layers apart: the search itself succeeds, and its
  // answer is that there is no tag.
  auto found = ape::find_trailing_tag(source);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST(ApeTagLocate, TagRightAfterAnId3v2Tag) {
  TagShape shape;
  shape.items = {text_item("Title", "lead")};
  Bytes id3 = id3v2_tag(20);
  Bytes content = concat({id3, make_tag(shape), kAudio});
  MemorySource source(content);
  // The ID3v2 tag is 10 + 20 = 30 bytes, so the APE header has to begin at offset 30.
  auto tag = ape::read_tag_starting_at(source, id3.size());
  ASSERT_TRUE(tag);
  ASSERT_TRUE(*tag);
  expect_entries(**tag, {entry(GenericKey::TitleKey, std::string("lead"))});

  // A footer is no header: the start must carry the header flag.
  shape.header = false;
  Bytes footer_only = concat({id3, make_tag(shape), kAudio});
  EXPECT_FALSE(location_starting_at(footer_only, id3.size()));
}

TEST(ApeTagDamaged, AHeaderWithoutItsFooterClaimsNoAudio) {
  // A header behind the ID3v2 tag that declares the audio as its tag, with
  // no footer where that tag would end.
  Bytes id3 = id3v2_tag(20);
  // The declared size equals the audio: 30 + 32 + 300 is the end of the content. The size alone
  // would therefore look right, and only the missing footer in the last 32 bytes shows that this
  // is no tag.
  Bytes lone_header = descriptor(2000, static_cast<std::uint32_t>(kAudio.size()), 0, 0xE0000000u);
  Bytes content = concat({id3, lone_header, kAudio});
  EXPECT_FALSE(location_starting_at(content, id3.size()));
  MemorySource source(content);
  auto found = ape::find_tag_starting_at(source, id3.size());
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);

  Bytes written = content;
  ASSERT_TRUE(splice_writers::write_tag(written, ape_tag({}), WriteSettings{}));
  EXPECT_EQ(written, content) << "the save must keep the audio";

  // With its footer the same header is a tag, and it is removed.
  TagShape shape;
  shape.items = {text_item("Title", "lead")};
  Bytes real = concat({id3, make_tag(shape), kAudio});
  Bytes rewritten = real;
  ASSERT_TRUE(splice_writers::write_tag(rewritten, ape_tag({}), WriteSettings{}));
  EXPECT_EQ(rewritten, concat({id3, kAudio}));
}

TEST(ApeTagDamaged, FootersThatDoNotFitAreNoTag) {
  Item title = text_item("Title", "x");
  struct Case {
    const char* name;
    TagShape shape;
  };
  // The body is one item of 15 bytes. The smallest possible item has 11 bytes: 8 for size and
  // flags, a key of two characters and its NUL. A count of 2 would need at least 22 bytes, so it
  // can be rejected before any item is read.
  Case cases[] = {
      {"tag size beyond the start of the content", {{title}, 2000, false, 0x7FFFFFF0u}},
      {"tag size smaller than the footer", {{title}, 2000, false, 31u}},
      {"item count the bytes cannot hold", {{title}, 2000, false, std::nullopt, 0xFFFFFFFFu}},
      {"item count one above what the bytes hold", {{title}, 2000, false, std::nullopt, 2u}},
      {"unknown version", {{title}, 3000, false}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes content = concat({kAudio, make_tag(c.shape)});
    EXPECT_FALSE(trailing_location(content));
    auto tag = read_trailing(content);
    EXPECT_FALSE(tag);
    // The writer does not take the damaged footer for a tag: it is left in
    // the content and the new tag follows it.
    Bytes written = content;
    ASSERT_TRUE(splice_writers::write_tag(written, ape_tag({entry(GenericKey::TitleKey, std::string("n"))}),
                               WriteSettings{}));
    EXPECT_TRUE(std::equal(content.begin(), content.end(), written.begin()));
    // The new tag is found from its own footer at the end, so the damaged one in front of it no
    // longer matters and just one entry comes back.
    auto back = read_trailing(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entries.size(), 1u);
  }
}

TEST(ApeTagDamaged, DamagedItemEndsTheWalk) {
  struct Case {
    const char* name;
    Item bad;
  };
  // Each bad item is put between two good ones. The first must be kept and the last must be lost,
  // because the walk stops at the bad item and does not try to find the next.
  Case cases[] = {
      {"value larger than the tag", Item{"Title", 0, bytes_of("v")}},  // size patched below
      {"one-character key", text_item("A", "v")},
      {"key with a control character", text_item("Ti\ttle", "v")},
      {"key with a byte above 0x7E", text_item("Ti\x80tle", "v")},
      {"key of 256 characters", text_item(std::string(256, 'k'), "v")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagShape shape;
    shape.items = {text_item("Artist", "kept"), c.bad, text_item("Album", "lost")};
    Bytes tag_bytes = make_tag(shape);
    if (std::string_view(c.name).starts_with("value")) {
      // The second item's value size: after the header and the first item.
      std::size_t at = 32 + 8 + 7 + 4;
      // With its two low bytes set the size reads 65535, far more than the tag holds.
      tag_bytes[at] = 0xFF;
      tag_bytes[at + 1] = 0xFF;
    }
    auto tag = read_trailing(concat({kAudio, tag_bytes}));
    ASSERT_TRUE(tag);
    expect_entries(*tag, {entry(GenericKey::ArtistKey, std::string("kept"))});
  }

  // A key without its NUL: the tag's bytes end first.
  Bytes body;
  put32(body, 0);
  put32(body, 0);
  Bytes key = bytes_of("Unterminated");
  body.insert(body.end(), key.begin(), key.end());
  // The body is 20 bytes, enough for the one declared item of at least 11, so the footer passes
  // and the tag is found. The result is a tag with no entries, not a missing tag.
  Bytes content = concat({kAudio, body, descriptor(2000, body.size() + 32, 1, 0)});
  auto tag = read_trailing(content);
  ASSERT_TRUE(tag);
  EXPECT_TRUE(tag->entries.empty());
}

TEST(ApeTagDamaged, TagsWhoseItemsDoNotFillThemAreNotReplaced) {
  // What a footer claims beyond its whole items may be audio: such a tag
  // is read as far as it goes, but a save leaves it and writes behind it.
  TagShape extra_bytes{{text_item("Title", "a"), text_item("Album", "b")}};
  // Two items of 15 bytes are stored but one is declared, so the items end 15 bytes before the
  // footer.
  extra_bytes.item_count = 1;
  TagShape damaged{{text_item("Title", "a"), text_item("Album", "b")}};
  struct Case {
    const char* name;
    Bytes tag;
  };
  Bytes damaged_bytes = make_tag(damaged);
  // 32 bytes of header, 8 for the first item's size and flags, 6 for "Title" with its NUL and 1
  // for "a" lead to offset 47. The size there becomes 255.
  damaged_bytes[32 + 8 + 6 + 1] = 0xFF;  // the second item's value size
  const Case cases[] = {
      {"bytes behind the declared items", make_tag(extra_bytes)},
      {"an item running past the tag", damaged_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes content = concat({kAudio, c.tag, id3v1_block("v1")});
    auto read = read_trailing(content);
    ASSERT_TRUE(read);
    expect_entries(*read, {entry(GenericKey::TitleKey, std::string("a"))});
    Bytes written = content;
    GenericTag tag = ape_tag({entry(GenericKey::TitleKey, std::string("new"))});
    ASSERT_TRUE(splice_writers::write_tag(written, tag, WriteSettings{}));
    // The new tag goes between the old one and the ID3v1 block, so everything up to the last 128
    // bytes must be unchanged.
    EXPECT_TRUE(std::equal(content.begin(), content.end() - 128, written.begin()));
    auto back = read_trailing(written);
    ASSERT_TRUE(back);
    expect_entries(*back, tag.entries);
    // Nor does a clear remove it.
    written = content;
    // Clearing finds a tag it may not remove and has nothing to write, so the content must come
    // out identical.
    ASSERT_TRUE(splice_writers::write_tag(written, ape_tag({}), WriteSettings{}));
    EXPECT_EQ(written, content);
  }
}

TEST(ApeTagDamaged, ItemCountAboveAnyRealTagIsNoTag) {
  // Enough bytes for the declared count of minimal items, one above the cap.
  constexpr std::uint32_t kCap = 16384;
  // 16385 items of 11 bytes are 180235 bytes, so the check of the count against the size passes
  // and only the cap can reject the tag.
  Bytes over((kCap + 1) * 11, 0);
  Bytes footer = descriptor(2000, over.size() + 32, kCap + 1, 0);
  over.insert(over.end(), footer.begin(), footer.end());
  EXPECT_FALSE(trailing_location(over));

  // At the cap: every item is read, and a write keeps each of them.
  TagShape shape;
  // The number makes each key different, and with it even "K0" has the two characters a key needs.
  // Keys that were the same would be joined into one item on writing, and the count below would
  // drop.
  for (std::uint32_t i = 0; i < kCap; ++i) shape.items.push_back(text_item("K" + std::to_string(i), "v"));
  auto tag = read_trailing(make_tag(shape));
  ASSERT_TRUE(tag);
  ASSERT_EQ(tag->entries.size(), kCap);
  Bytes written;
  ASSERT_TRUE(splice_writers::write_tag(written, *tag, WriteSettings{}));
  auto location = trailing_location(written);
  ASSERT_TRUE(location);
  EXPECT_EQ(location->item_count, kCap);
}

TEST(ApeTagDamaged, TagAboveTheAllocationLimitIsPassedOver) {
  // One byte above the limit in items alone. The declared size matches the bytes, so the limit is
  // the only thing wrong with this tag.
  std::uint32_t items_size = audio::kAllocationLimit + 1;
  Bytes content(items_size, 0);
  Bytes footer = descriptor(2000, items_size + 32, 1, 0);
  content.insert(content.end(), footer.begin(), footer.end());
  MemorySource source(content);
  auto tag = ape::read_tag_ending_at(source, content.size());
  // Too large a tag is not an error: the read succeeds and reports no tag.
  ASSERT_TRUE(tag);
  EXPECT_FALSE(*tag);
}

TEST(ApeTagDamaged, EndsTooSmallOrBeyondTheContent) {
  Bytes content = make_tag(TagShape{{text_item("Title", "x")}});
  MemorySource source(content);
  // 0 and 31 leave no room for a 32-byte footer, size + 1 is just past the content, and 2^62 is
  // far past it. Each must give "no tag" without a failed read.
  for (std::uint64_t end : {std::uint64_t{0}, std::uint64_t{31}, content.size() + 1,
                            std::uint64_t{1} << 62}) {
    auto tag = ape::read_tag_ending_at(source, end);
    ASSERT_TRUE(tag) << end;
    EXPECT_FALSE(*tag) << end;
    EXPECT_FALSE(location_ending_at(content, end)) << end;
  }
  EXPECT_FALSE(location_starting_at(content, 1u << 30));
}

// ----- Writing -----

TEST(ApeTagWrite, HeaderItemsAndFooterLayout) {
  GenericTag tag = ape_tag({
      entry(GenericKey::TitleKey, std::string("Song")),
      entry(free_key("Blob"), Bytes{1, 2, 3}),
      entry(free_key("Link"), Locator{"http://x/"}),
  });
  Bytes content = kAudio;
  ASSERT_TRUE(splice_writers::write_tag(content, tag, WriteSettings{}));

  // Spelled out here instead of using make_tag, so that the header and footer flags can be
  // compared as well.
  Bytes items;
  for (const Item& item : {text_item("Title", "Song"), Item{"Blob", kBinary, {1, 2, 3}},
                           text_item("Link", "http://x/", kLocator)}) {
    put32(items, static_cast<std::uint32_t>(item.value.size()));
    put32(items, item.flags);
    items.insert(items.end(), item.key.begin(), item.key.end());
    items.push_back(0);
    items.insert(items.end(), item.value.begin(), item.value.end());
  }
  // The items take 18 + 16 + 22 = 56 bytes, so the declared size is 88 and the whole tag 120
  // bytes.
  std::uint32_t size = static_cast<std::uint32_t>(items.size() + 32);
  // Both ends carry bits 31 and 30; bit 29 is set in the header only, which turns 0xC0000000 into
  // 0xE0000000.
  Bytes expected = concat({kAudio, descriptor(2000, size, 3, 0xE0000000u), items,
                           descriptor(2000, size, 3, 0xC0000000u)});
  EXPECT_EQ(content, expected);
}

TEST(ApeTagWrite, ItemsFromEntries) {
  struct Case {
    const char* name;
    std::vector<TagEntry> entries;
    std::vector<Item> items;  // as stored, in order
  };
  // An item stands where the first entry of its key stood, and later values join it there:
  // Artists, Title, Artists gives Artists before Title. A track or disc total without a number is
  // stored with 0 as the number, so "9" becomes "0/9".
  Case cases[] = {
      {"track number and total join",
       {entry(GenericKey::TrackNoKey, std::string("3")),
        entry(GenericKey::TrackOfKey, std::string("12"))},
       {text_item("Track", "3/12")}},
      {"number alone", {entry(GenericKey::DiscNoKey, std::string("2"))}, {text_item("Disc", "2")}},
      {"total alone",
       {entry(GenericKey::TrackOfKey, std::string("9"))},
       {text_item("Track", "0/9")}},
      {"the pair takes the place of a free item of its name, under its own name",
       {entry(free_key("TRACK"), Bytes{7}), entry(GenericKey::TrackNoKey, std::string("2"))},
       {text_item("Track", "2")}},
      {"pair halves that are not text give nothing",
       {entry(GenericKey::TrackNoKey, Bytes{1})},
       {}},
      {"several texts of one key join with NUL",
       {entry(GenericKey::ArtistsKey, std::string("A")),
        entry(GenericKey::TitleKey, std::string("T")),
        entry(GenericKey::ArtistsKey, std::string("B"))},
       {text_item("Artists", std::string("A\0B", 3)), text_item("Title", "T")}},
      {"keys are unique ignoring case; a free key joins a generic one",
       {entry(GenericKey::AlbumKey, std::string("X")), entry(free_key("ALBUM"), std::string("Y"))},
       {text_item("Album", std::string("X\0Y", 3))}},
      {"a value of another type cannot join",
       {entry(free_key("Data"), Bytes{1}), entry(free_key("data"), Bytes{2}),
        entry(free_key("Note"), std::string("t")), entry(free_key("NOTE"), Locator{"u"})},
       {Item{"Data", kBinary, {1}}, text_item("Note", "t")}},
      {"date has no APE item; year does",
       {entry(GenericKey::DateKey, std::string("2020-01-01")),
        entry(GenericKey::YearKey, std::string("2020"))},
       {text_item("Year", "2020")}},
      {"album artists under their writing name",
       {entry(GenericKey::AlbumArtistsKey, std::string("V"))},
       {text_item("Album Artist", "V")}},
      {"invalid and reserved keys are skipped",
       {entry(free_key("X"), std::string("short")), entry(free_key("TAG"), std::string("t")),
        entry(free_key("id3"), std::string("t")), entry(free_key("OggS"), std::string("t")),
        entry(free_key("MP+"), std::string("t")), entry(free_key("Tab\there"), std::string("t")),
        entry(free_key(std::string(256, 'k').c_str()), std::string("t")),
        entry(free_key("Okay"), std::string("t"))},
       {text_item("Okay", "t")}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes content = kAudio;
    ASSERT_TRUE(splice_writers::write_tag(content, ape_tag(c.entries), WriteSettings{}));
    // When no entry yields an item, no empty tag is written and the audio stays as it was.
    if (c.items.empty()) {
      EXPECT_EQ(content, kAudio);
      continue;
    }
    TagShape shape;
    shape.items = c.items;
    Bytes expected = make_tag(shape);
    // Our header and footer set bit 30 as well; compare the items.
    ASSERT_EQ(content.size(), kAudio.size() + expected.size());
    // Starts at 300 + 32, behind the audio and the header. The size check above keeps this
    // three-iterator comparison inside the content.
    EXPECT_TRUE(std::equal(expected.begin() + 32, expected.end() - 32,
                           content.begin() + kAudio.size() + 32));
  }
}

TEST(ApeTagWrite, PicturesAreCoverItemsOnePerRole) {
  using audio::TagPicture;
  GenericTag tag = ape_tag({entry(free_key("COVER ART (FRONT)"), Bytes{7}),
                            entry(GenericKey::TitleKey, std::string("T"))});
  // Five pictures give three items. Role 200 is stored as role 0, which then leaves no place for
  // the last picture, and the description "a\0b" is cut to "a" because its NUL would end it in the
  // stored form anyway.
  tag.pictures = {
      TagPicture{audio::kRoleFrontCover, std::nullopt, "front.png", kPng},
      TagPicture{4, std::nullopt, std::nullopt, kJpeg},
      TagPicture{audio::kRoleFrontCover, std::nullopt, "second front", kGif},  // the first wins
      TagPicture{200, std::nullopt, std::string("a\0b", 3), {1, 2}},            // undefined role
      TagPicture{0, std::nullopt, "other", {3}},                                // role 0 is taken
  };
  Bytes content = kAudio;
  ASSERT_TRUE(splice_writers::write_tag(content, tag, WriteSettings{}));
  TagShape shape;
  shape.items = {
      // The entry item of a picture's key gives way to the picture, which
      // follows the entries.
      text_item("Title", "T"),
      Item{"Cover Art (Front)", kBinary, picture_value("front.png", kPng)},
      Item{"Cover Art (Back)", kBinary, picture_value("", kJpeg)},
      Item{"Cover Art (Other)", kBinary, picture_value("a", {1, 2})},
  };
  Bytes expected = make_tag(shape);
  ASSERT_EQ(content.size(), kAudio.size() + expected.size());
  EXPECT_TRUE(std::equal(expected.begin() + 32, expected.end() - 32, content.begin() + kAudio.size() + 32));

  auto back = read_trailing(content);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->pictures.size(), 3u);
  // Front cover first, then 4, then 0: the pictures come back in the order in which they were
  // written.
  EXPECT_EQ(back->pictures[0].description, "front.png");
  EXPECT_EQ(back->pictures[1].role, 4);
  EXPECT_EQ(back->pictures[2].role, 0);
  // What was read writes the same bytes again.
  Bytes again = content;
  // The second save replaces the tag it was read from. Equal bytes show that nothing is lost or
  // added between reading and writing.
  ASSERT_TRUE(splice_writers::write_tag(again, *back, WriteSettings{}));
  EXPECT_EQ(again, content);
}

TEST(ApeTagWrite, TagsTheReaderWouldPassOverAreRefused) {
  GenericTag tag = ape_tag({entry(GenericKey::TitleKey, std::string("T"))});
  // The image data alone reaches the limit, so the key, the sizes and the footer push the tag
  // above it.
  tag.pictures.push_back(audio::TagPicture{3, std::nullopt, std::nullopt, Bytes(audio::kAllocationLimit, 1)});
  Bytes content = kAudio;
  auto written = splice_writers::write_tag(content, tag, WriteSettings{});
  ASSERT_FALSE(written);
  EXPECT_EQ(audio::describe_tag_error(written.error()),
            "Attempted to read/write an abnormally large amount of data");
  // The size has to be checked before the content is changed: a refused write must leave the
  // buffer as it was.
  EXPECT_EQ(content, kAudio);

  // Just within the limit: written, and read back.
  tag.pictures[0].data.resize(audio::kAllocationLimit - 100);
  // Apart from the image data the tag holds 15 bytes for the title item, 27 for the picture's key
  // and fields and 32 for the footer. These 74 bytes fit in the 100 that were taken off the data.
  ASSERT_TRUE(splice_writers::write_tag(content, tag, WriteSettings{}));
  auto back = read_trailing(content);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pictures.size(), 1u);
}

TEST(ApeTagWrite, WhereTheNewTagGoes) {
  TagShape old_spec;
  old_spec.items = {text_item("Title", "old"), text_item("Comment", "old comment")};
  Bytes old_tag = make_tag(old_spec);
  TagShape lead_spec;
  lead_spec.items = {text_item("Album", "leading")};
  Bytes lead_tag = make_tag(lead_spec);
  Bytes id3 = id3v2_tag(16);
  Bytes id3_footer = id3v2_tag(16, true);
  Bytes v1 = id3v1_block("v1");

  GenericTag tag = ape_tag({entry(GenericKey::TitleKey, std::string("new"))});
  Bytes new_tag;
  {
    // Writing into an empty buffer gives the bare tag with the writer's own flags, so the cases
    // can compare whole buffers, headers and footers included.
    Bytes tmp;
    ASSERT_TRUE(splice_writers::write_tag(tmp, tag, WriteSettings{}));
    new_tag = tmp;
  }
  struct Case {
    const char* name;
    // Each content is saved twice, once with a title and once with an empty tag. In both, an old
    // tag at the start or right after ID3v2 goes away; a new one goes to the end, before an ID3v1
    // block.
    Bytes content, expected_with_tag, expected_empty;
  };
  Case cases[] = {
      {"appended", kAudio, concat({kAudio, new_tag}), kAudio},
      {"replaces the trailing tag", concat({kAudio, old_tag}), concat({kAudio, new_tag}), kAudio},
      {"inserted before ID3v1", concat({kAudio, v1}), concat({kAudio, new_tag, v1}),
       concat({kAudio, v1})},
      {"replaces the tag before ID3v1", concat({kAudio, old_tag, v1}),
       concat({kAudio, new_tag, v1}), concat({kAudio, v1})},
      {"removes the tag after ID3v2", concat({id3, lead_tag, kAudio, old_tag}),
       concat({id3, kAudio, new_tag}), concat({id3, kAudio})},
      {"ID3v2.4 footer is skipped too", concat({id3_footer, lead_tag, kAudio}),
       concat({id3_footer, kAudio, new_tag}), concat({id3_footer, kAudio})},
      {"APE tag at the very start", concat({lead_tag, kAudio, v1}),
       concat({kAudio, new_tag, v1}), concat({kAudio, v1})},
      {"a file of one tag only", old_tag, new_tag, Bytes{}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes content = c.content;
    ASSERT_TRUE(splice_writers::write_tag(content, tag, WriteSettings{}));
    EXPECT_EQ(content, c.expected_with_tag);
    // The first write changed the buffer, so the second starts again from the original.
    content = c.content;
    ASSERT_TRUE(splice_writers::write_tag(content, ape_tag({}), WriteSettings{}));
    EXPECT_EQ(content, c.expected_empty);
  }
}

TEST(ApeTagWrite, ReadOnlyItemsAreCarried) {
  TagShape trailing_spec;
  trailing_spec.items = {
      text_item("Title", "locked title", kReadOnly),
      text_item("Comment", "free comment"),
      Item{"Cover Art (Front)", kBinary | kReadOnly, {9, 9}},
  };
  TagShape leading_spec;
  // The trailing tag has a locked title too. Keys are compared ignoring case, so only one of the
  // two can be kept.
  leading_spec.items = {text_item("Publisher", "label", kReadOnly),
                        text_item("TITLE", "leading duplicate", kReadOnly)};
  Bytes content = concat({id3v2_tag(8), make_tag(leading_spec), kAudio, make_tag(trailing_spec)});

  GenericTag tag = ape_tag({
      entry(GenericKey::ArtistKey, std::string("A")),
      entry(GenericKey::TitleKey, std::string("new title")),
      entry(GenericKey::CommentKey, std::string("new comment")),
  });
  Bytes written = content;
  ASSERT_TRUE(splice_writers::write_tag(written, tag, WriteSettings{}));
  // The ID3v2 tag is 10 + 8 = 18 bytes. Audio directly behind it shows that the leading APE tag
  // was removed although it held read-only items.
  EXPECT_TRUE(std::equal(kAudio.begin(), kAudio.end(), written.begin() + 18));

  // The read-only title takes the place of the tag's title, flags and all.
  auto location = trailing_location(written);
  ASSERT_TRUE(location);
  EXPECT_EQ(location->start, 18 + kAudio.size());
  Bytes title_item;
  // "locked title" is 12 bytes long. The item is searched for as raw bytes because an entry read
  // back does not show whether the read-only flag survived.
  put32(title_item, 12);
  put32(title_item, kReadOnly);
  Bytes key = bytes_of("Title");
  title_item.insert(title_item.end(), key.begin(), key.end());
  title_item.push_back(0);
  Bytes value = bytes_of("locked title");
  title_item.insert(title_item.end(), value.begin(), value.end());
  EXPECT_NE(std::search(written.begin(), written.end(), title_item.begin(), title_item.end()),
            written.end());
  auto back = read_trailing(written);
  ASSERT_TRUE(back);
  // The locked title keeps the place of the one it overrides. Locked items without a counterpart
  // follow the entries, those of the trailing tag before those of the leading one, and the leading
  // "TITLE" is dropped. The comment was not locked, so the new text wins.
  expect_entries(*back, {
                            entry(GenericKey::ArtistKey, std::string("A")),
                            entry(GenericKey::TitleKey, std::string("locked title")),
                            entry(GenericKey::CommentKey, std::string("new comment")),
                            entry(free_key("Cover Art (Front)"), Bytes{9, 9}),
                            entry(free_key("Publisher"), std::string("label")),
                        });

  // Not respected: only the tag's entries.
  WriteSettings ignore;
  ignore.respect_read_only_ape_items = false;
  written = content;
  ASSERT_TRUE(splice_writers::write_tag(written, tag, ignore));
  back = read_trailing(written);
  ASSERT_TRUE(back);
  // With the setting off, the locked title no longer overrides the new one, and neither the cover
  // nor the publisher is carried over.
  expect_entries(*back, tag.entries);

  // An empty tag keeps the read-only items, so the file keeps a tag.
  written = content;
  ASSERT_TRUE(splice_writers::write_tag(written, ape_tag({}), WriteSettings{}));
  back = read_trailing(written);
  ASSERT_TRUE(back);
  // The three are the title, the front cover and the publisher. The free comment is gone, as the
  // empty tag asked.
  EXPECT_EQ(back->entries.size(), 3u);
}

TEST(ApeTagWrite, ReadWriteRoundTrip) {
  TagShape shape;
  // The keys use the spelling the writer itself uses, and the one picture comes last; otherwise
  // the byte comparison below would fail. The front cover has no zero byte, so it is an entry and
  // not a picture.
  shape.items = {
      text_item("Title", "T"),
      text_item("Artists", std::string("A\0B", 3)),
      text_item("Track", "3/12"),
      text_item("Disc", "1"),
      text_item("Album Artist", "AA"),
      text_item("Genre", "Rock"),
      text_item("Comment", "C"),
      text_item("REPLAYGAIN_TRACK_GAIN", "-6.2 dB"),
      Item{"Cover Art (Front)", kBinary, {1, 2, 3, 4}},
      text_item("Link", "http://l/\xFF", kLocator),  // kept byte for byte
      text_item("Source", "http://s/", kLocator),
      // Pictures are written behind the entries, where mutagen puts them too.
      Item{"Cover Art (Back)", kBinary, picture_value("back.jpg", kJpeg)},
  };
  Bytes content = concat({kAudio, make_tag(shape), id3v1_block("x")});
  auto first = read_trailing(content);
  ASSERT_TRUE(first);
  Bytes written = content;
  ASSERT_TRUE(splice_writers::write_tag(written, *first, WriteSettings{}));
  auto second = read_trailing(written);
  ASSERT_TRUE(second);
  expect_entries(*second, first->entries);
  EXPECT_EQ(second->pictures.size(), 1u);
  // Every item comes back as it was stored.
  Bytes stored = make_tag(shape);
  // Equal sizes mean that the new tag took exactly the room of the old one, with the ID3v1 block
  // still behind it.
  ASSERT_EQ(written.size(), content.size());
  EXPECT_TRUE(std::equal(stored.begin() + 32, stored.end() - 32, written.begin() + kAudio.size() + 32));
  // Writing what was read again changes nothing.
  Bytes again = written;
  // The entries and pictures from the second read are enough to produce the whole tag again,
  // header and footer included.
  ASSERT_TRUE(splice_writers::write_tag(again, *second, WriteSettings{}));
  EXPECT_EQ(again, written);
}

// ----- Against an independent implementation -----

struct TempFile {
  // The process id in the name keeps test processes that run at the same time from using the same
  // file.
  std::filesystem::path path;
  explicit TempFile(const char* name)
      : path(std::filesystem::temp_directory_path() /
             (std::string(name) + "-" + std::to_string(::getpid()))) {}
  ~TempFile() { std::filesystem::remove(path); }
};

// Checks that the interpreter exists, then that the import works, by the exit status of a short
// script. The path is the one the tests use, so a Python elsewhere does not count.
bool have_mutagen() {
  return std::filesystem::exists("/usr/bin/python3") &&
         std::system("/usr/bin/python3 -c 'import mutagen.apev2' 2>/dev/null") == 0;
}

// Returns what the command prints to standard output, or an empty string if it cannot be started.
// The exit status is not passed on, so a failing script shows up as output or file contents that
// do not match.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Waits for the command to end, so a file it writes is complete when this function returns.
  pclose(pipe);
  return out;
}

TEST(ApeTagMutagen, ReadsWhatWeWrite) {
  if (!have_mutagen()) GTEST_SKIP() << "python3-mutagen is not installed";
  GenericTag tag = ape_tag({
      entry(GenericKey::TitleKey, std::string("Caf\xC3\xA9")),
      entry(GenericKey::ArtistsKey, std::string("A")),
      entry(GenericKey::ArtistsKey, std::string("B")),
      entry(GenericKey::TrackNoKey, std::string("3")),
      entry(GenericKey::TrackOfKey, std::string("12")),
      entry(free_key("Cover Art (Front)"), Bytes{0, 1, 2}),
      entry(free_key("Homepage"), Locator{"http://h/"}),
  });
  Bytes content = concat({kAudio});
  ASSERT_TRUE(splice_writers::write_tag(content, tag, WriteSettings{}));
  TempFile file("ape-ours");
  // The stream is a temporary and is closed at the end of this statement, so all bytes are in the
  // file before Python opens it.
  std::ofstream(file.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), content.size());
  // The shell gets the script in single quotes, so the script itself may use only double quotes.
  // The path after it arrives as sys.argv[1].
  std::string out = run(
      "/usr/bin/python3 -c '\n"
      "import sys\n"
      "from mutagen.apev2 import APEv2\n"
      "t = APEv2(sys.argv[1])\n"
      "for k, v in t.items(): print(k, v.kind, repr(bytes(v)))\n' " +
      file.path.string());
  // The second column is mutagen's value type, the same number as bits 1 and 2 of the item flags:
  // kBinary, 2, prints as 1 and kLocator, 4, as 2. The two artists arrive as one value with a NUL
  // between them.
  EXPECT_EQ(out,
            "Title 0 b'Caf\\xc3\\xa9'\n"
            "Artists 0 b'A\\x00B'\n"
            "Track 0 b'3/12'\n"
            "Cover Art (Front) 1 b'\\x00\\x01\\x02'\n"
            "Homepage 2 b'http://h/'\n");
}

TEST(ApeTagMutagen, WeReadWhatItWrites) {
  if (!have_mutagen()) GTEST_SKIP() << "python3-mutagen is not installed";
  TempFile file("ape-theirs");
  std::ofstream(file.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(kAudio.data()), kAudio.size());
  // The file already holds the audio, so mutagen adds its tag behind it, as it would in a real
  // file.
  run("/usr/bin/python3 -c '\n"
      "import sys\n"
      "from mutagen.apev2 import APEv2, APEValue, BINARY, EXTERNAL\n"
      "t = APEv2()\n"
      "t[\"Title\"] = [\"One\", \"Two\"]\n"
      "t[\"Disc\"] = \"1/2\"\n"
      "t[\"ALBUMARTIST\"] = \"AA\"\n"
      "t[\"Blob\"] = APEValue(b\"\\x00\\xff\", BINARY)\n"
      "t[\"Link\"] = APEValue(\"http://l/\", EXTERNAL)\n"
      "t.save(sys.argv[1])\n' " +
      file.path.string());
  std::ifstream in(file.path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // If the script failed, the file still has its 300 bytes and the test stops here.
  ASSERT_GT(content.size(), kAudio.size());
  auto tag = read_trailing(content);
  ASSERT_TRUE(tag);
  // mutagen stores items sorted by value size.
  std::vector<TagEntry> got = tag->entries;
  // Because of that order the entries are looked up by key. This returns the first match, so it
  // sees "One" and not "Two"; the number of titles is counted separately.
  auto find = [&](const TagKey& key) -> std::optional<audio::EntryValue> {
    for (const auto& e : got) if (e.key == key) return e.value;
    return std::nullopt;
  };
  // Five items give seven entries, as the title has two values and "1/2" splits into disc number
  // and total.
  EXPECT_EQ(got.size(), 7u);
  EXPECT_EQ(find(GenericKey::TitleKey), audio::EntryValue(std::string("One")));
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const TagEntry& e) { return e.key.is(GenericKey::TitleKey); }), 2);
  EXPECT_EQ(find(GenericKey::DiscNoKey), audio::EntryValue(std::string("1")));
  EXPECT_EQ(find(GenericKey::DiscOfKey), audio::EntryValue(std::string("2")));
  EXPECT_EQ(find(GenericKey::AlbumArtistsKey), audio::EntryValue(std::string("AA")));
  EXPECT_EQ(find(free_key("Blob")), audio::EntryValue(Bytes{0, 0xFF}));
  EXPECT_EQ(find(free_key("Link")), audio::EntryValue(Locator{"http://l/"}));
}

}  // namespace
