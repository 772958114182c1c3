/*
 * Exercises the ID3v2 reader and writer by building tags byte by byte, parsing them into a
 * GenericTag and comparing entries, pictures and opaque items, or by rendering a GenericTag and
 * comparing the bytes. Small builders compose: text bodies go into frames, frames into a tag, and
 * the whole through parse_header, then parse_tag on the bytes behind the header. The reader takes
 * versions 2.2 to 2.4, while the writer produces 2.4, so older input comes back converted. Byte
 * comparisons of rendered tags depend on the padding passed to render matching the padding cut off
 * afterwards. The last tests splice a rendered tag in front of audio bytes.
 */
#include "splice_writers.h"
#include "audio/tags/id3v2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using audio::GenericKey;
using audio::GenericTag;
using audio::OpaqueItem;
using audio::PictureMime;
using audio::TagEntry;
using audio::TagFormat;
using audio::TagKey;
using audio::TagPicture;
using Bytes = std::vector<std::uint8_t>;
namespace id3v2 = audio::id3v2;

// Keeps zeros inside the view. A plain literal ends at its first zero when it becomes a
// string_view, so callers that need embedded terminators pass a view with an explicit length.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in order and adds nothing between them. Braces list byte values, so {3, 0} is
// two bytes, while Bytes(20, 0) in parentheses is twenty zeros.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Spreads the low 28 bits over four bytes of seven bits each, leaving every high bit clear: 257 is
// 2 * 128 + 1 and becomes 00 00 02 01. Bits above the 28th are dropped, so callers stay below
// 2^28.
Bytes synchsafe(std::uint32_t v) {
  return {static_cast<std::uint8_t>((v >> 21) & 0x7F), static_cast<std::uint8_t>((v >> 14) & 0x7F),
          static_cast<std::uint8_t>((v >> 7) & 0x7F), static_cast<std::uint8_t>(v & 0x7F)};
}

// Plain big-endian form, with eight bits to a byte: 256 becomes 00 00 01 00, where synchsafe gives
// 00 00 02 00. Up to 127 both forms are the same bytes, so only larger values can tell them apart.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Needs four bytes from the given offset. High bits are not masked or checked here, so a test that
// cares about them has to look at the bytes itself.
std::uint32_t read_synchsafe(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 21) | (std::uint32_t{b[at + 1]} << 14) |
         (std::uint32_t{b[at + 2]} << 7) | b[at + 3];
}

// A 2.2 frame has a three-letter ID, a plain 24-bit size and no flags, so its header is six bytes
// instead of the ten of later versions.
Bytes frame22(std::string_view id, const Bytes& body) {
  auto size = static_cast<std::uint32_t>(body.size());
  return cat({bytes(id),
              {static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 8),
               static_cast<std::uint8_t>(size)},
              body});
}

// The size is a plain 32-bit number that counts the body without the ten header bytes. The flags
// are written as given, so extra bytes they announce must already be part of the body.
Bytes frame23(std::string_view id, const Bytes& body, std::uint16_t flags = 0) {
  return cat({bytes(id), be32(static_cast<std::uint32_t>(body.size())),
              {static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)}, body});
}

// Differs from the 2.3 frame in its synchsafe size. The flag bits also mean different things in
// 2.4: grouping is 0x0040 here but 0x0020 in 2.3.
Bytes frame24(std::string_view id, const Bytes& body, std::uint16_t flags = 0) {
  return cat({bytes(id), synchsafe(static_cast<std::uint32_t>(body.size())),
              {static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)}, body});
}

// A text frame body: encoding byte, then the bytes.
Bytes text_body(std::uint8_t encoding, std::string_view text) {
  // No terminator is added, so several values, or a description and a value, need their separating
  // zeros in the text itself.
  return cat({{encoding}, bytes(text)});
}

// The size in the header covers the body alone, not the ten header bytes. The flag byte is stored
// as given; the body is not changed to suit it.
Bytes tag_bytes(std::uint8_t major, std::uint8_t flags, const Bytes& body) {
  return cat({bytes("ID3"), {major, 0, flags}, synchsafe(static_cast<std::uint32_t>(body.size())),
              body});
}

// Runs both parse steps and records a failure without ending the test. The empty tag returned in
// that case lets the caller go on, so tests that index into entries or pictures assert the count
// first.
GenericTag parse(const Bytes& whole) {
  auto header = id3v2::parse_header(whole);
  EXPECT_TRUE(header.has_value());
  if (!header) return GenericTag(TagFormat::ID3v2);
  auto tag = id3v2::parse_tag(*header, std::span(whole).subspan(id3v2::kHeaderSize));
  // The error text is read just when there is no tag, since a successful result has no error to
  // show.
  EXPECT_TRUE(tag.has_value()) << (tag ? "" : tag.error().why);
  return tag ? std::move(*tag) : GenericTag(TagFormat::ID3v2);
}

// The flags are those of the tag header, such as 0x80 for unsynchronisation or 0x40 for an
// extended header; frame flags are given to the frame builders.
GenericTag parse_frames(std::uint8_t major, const Bytes& frames, std::uint8_t flags = 0) {
  return parse(tag_bytes(major, flags, frames));
}

// Collects the values of one key in entry order. Entries that hold a locator or raw bytes are
// passed over, so a value of the wrong type shows up as a missing string.
std::vector<std::string> texts(const GenericTag& tag, const TagKey& key) {
  std::vector<std::string> out;
  for (const TagEntry& e : tag.entries) {
    if (e.key == key && e.text()) out.push_back(*e.text());
  }
  return out;
}

// Looks up a free key, that is, one named by a string such as "TCOM", where the overload above
// also takes the GenericKey values.
std::vector<std::string> texts(const GenericTag& tag, std::string_view free_key) {
  return texts(tag, TagKey(std::string(free_key)));
}

using Strings = std::vector<std::string>;

// Uses the language "XXX" and an empty description, which is what a comment frame carries when
// neither is known.
TagEntry text_entry(TagKey key, std::string text) {
  return TagEntry{std::move(key), std::move(text), "XXX", {}};
}

// An empty result means either that the tag has nothing to write or that rendering failed; the
// expectation inside separates the two by failing the test in the second case.
Bytes render(const GenericTag& tag, std::uint32_t padding = 1024) {
  audio::WriteSettings settings;
  settings.preferred_padding = padding;
  auto out = id3v2::render_tag(tag, settings);
  EXPECT_TRUE(out.has_value());
  return out ? *out : Bytes{};
}

// The frames of a rendered tag: everything after the header up to the padding.
Bytes frames_of(const Bytes& rendered, std::uint32_t padding) {
  // Skips the ten-byte header. The padding has to be the value the tag was rendered with, and the
  // tag must not be empty, or the range would not lie inside the buffer.
  return Bytes(rendered.begin() + 10, rendered.end() - padding);
}

// ----- Header -----

TEST(Id3v2HeaderTest, ReadsVersionFlagsAndSynchsafeSize) {
  // The size bytes 00 00 02 01 stand for 2 * 128 + 1 = 257; a plain reading would give 513. The
  // total adds the ten header bytes and reaches 267.
  Bytes head = cat({bytes("ID3"), {3, 0, 0x80}, {0x00, 0x00, 0x02, 0x01}});
  auto h = id3v2::parse_header(head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->major, 3);
  EXPECT_EQ(h->flags, 0x80);
  EXPECT_EQ(h->size, 257u);
  EXPECT_EQ(h->total_size(), 267u);

  // Flag 0x10 announces a footer as long as the header, so the total is 10 + 100 + 10 = 120.
  Bytes with_footer = cat({bytes("ID3"), {4, 0, 0x10}, synchsafe(100)});
  auto f = id3v2::parse_header(with_footer);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->has_footer());
  EXPECT_EQ(f->total_size(), 120u);
}

TEST(Id3v2HeaderTest, RejectsWhatIsNoHeader) {
  // The first three inputs are 0, 3 and 9 bytes long and fail for length. The other four are full
  // ten-byte headers with a single wrong field, so each of them tests one check.
  const Bytes cases[] = {
      {},
      bytes("ID3"),
      cat({bytes("ID3"), {4, 0, 0}, {0, 0, 0}}),           // one byte short
      cat({bytes("ID4"), {4, 0, 0}, synchsafe(10)}),        // magic
      cat({bytes("ID3"), {1, 0, 0}, synchsafe(10)}),        // version 2.1
      cat({bytes("ID3"), {5, 0, 0}, synchsafe(10)}),        // version 2.5
      cat({bytes("ID3"), {4, 0, 0}, {0x00, 0x00, 0x80, 0x00}}),  // size not synchsafe
  };
  for (const Bytes& c : cases) EXPECT_FALSE(id3v2::parse_header(c)) << c.size();
}

// ----- Reading: versions and encodings -----

TEST(Id3v2ReadTest, ReadsTheKeyTableFramesOfEachVersion) {
  struct Case {
    std::uint8_t major;
    Bytes frames;
  };
  // The 2.2 and 2.3 frames use encoding 0, Latin-1, because encoding 3, UTF-8, belongs to 2.4.
  auto f23 = [](std::string_view id, std::string_view text) {
    return frame23(id, text_body(0, text));
  };
  auto f24 = [](std::string_view id, std::string_view text) {
    return frame24(id, text_body(3, text));
  };
  auto f22 = [](std::string_view id, std::string_view text) {
    return frame22(id, text_body(0, text));
  };
  // The three tables carry the same facts under the IDs of their version. The year is the frame
  // that changes most: TYE in 2.2, TYER in 2.3 and TDRC in 2.4, read into the same date key.
  const Case cases[] = {
      {2, cat({f22("TT2", "Title"), f22("TP1", "Artist"), f22("TAL", "Album"),
               f22("TP2", "Band"), f22("TYE", "1999"), f22("TCO", "Rock"),
               f22("TRK", "3/12"), f22("TPA", "1/2")})},
      {3, cat({f23("TIT2", "Title"), f23("TPE1", "Artist"), f23("TALB", "Album"),
               f23("TPE2", "Band"), f23("TYER", "1999"), f23("TCON", "Rock"),
               f23("TRCK", "3/12"), f23("TPOS", "1/2")})},
      {4, cat({f24("TIT2", "Title"), f24("TPE1", "Artist"), f24("TALB", "Album"),
               f24("TPE2", "Band"), f24("TDRC", "1999"), f24("TCON", "Rock"),
               f24("TRCK", "3/12"), f24("TPOS", "1/2")})},
  };
  for (const Case& c : cases) {
    // The cast makes the trace show a number, since a std::uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(int{c.major});
    GenericTag tag = parse_frames(c.major, c.frames);
    EXPECT_EQ(tag.format, TagFormat::ID3v2);
    EXPECT_EQ(texts(tag, GenericKey::TitleKey), Strings{"Title"});
    EXPECT_EQ(texts(tag, GenericKey::ArtistKey), Strings{"Artist"});
    EXPECT_EQ(texts(tag, GenericKey::AlbumKey), Strings{"Album"});
    EXPECT_EQ(texts(tag, GenericKey::AlbumArtistsKey), Strings{"Band"});
    EXPECT_EQ(texts(tag, GenericKey::DateKey), Strings{"1999"});
    EXPECT_EQ(texts(tag, GenericKey::GenreKey), Strings{"Rock"});
    EXPECT_EQ(texts(tag, GenericKey::TrackNoKey), Strings{"3"});
    EXPECT_EQ(texts(tag, GenericKey::TrackOfKey), Strings{"12"});
    EXPECT_EQ(texts(tag, GenericKey::DiscNoKey), Strings{"1"});
    EXPECT_EQ(texts(tag, GenericKey::DiscOfKey), Strings{"2"});
    // Eight frames give ten entries, because the track and disc frames each split into a number
    // and a total.
    EXPECT_EQ(tag.entries.size(), 10u);
  }
}

TEST(Id3v2ReadTest, DecodesEveryTextEncoding) {
  struct Case {
    const char* name;
    Bytes body;
    Strings values;
  };
  // A terminator closes a value and does not open another: "A\0B\0" is two values, while "A\0\0"
  // is "A" and an empty one. Empty text still gives one empty value. In UTF-16 each value may
  // bring its own byte order mark; one without a mark takes the order of the value before it.
  const Case cases[] = {
      {"latin1", cat({{0}, {'C', 'a', 'f', 0xE9}}), {"Caf\xC3\xA9"}},
      {"utf16 LE BOM", cat({{1, 0xFF, 0xFE}, {'C', 0, 'a', 0, 'f', 0, 0xE9, 0}}), {"Caf\xC3\xA9"}},
      {"utf16 BE BOM", cat({{1, 0xFE, 0xFF}, {0, 'C', 0, 'a', 0, 'f', 0, 0xE9}}), {"Caf\xC3\xA9"}},
      {"utf16be", cat({{2}, {0, 'C', 0, 'a', 0, 'f', 0, 0xE9}}), {"Caf\xC3\xA9"}},
      {"utf8", text_body(3, "Caf\xC3\xA9"), {"Caf\xC3\xA9"}},
      {"utf8 terminated", text_body(3, std::string_view("Caf\xC3\xA9\0", 6)), {"Caf\xC3\xA9"}},
      {"latin1 values", text_body(0, std::string_view("A\0B\0", 4)), {"A", "B"}},
      {"utf8 final empty value", text_body(3, std::string_view("A\0\0", 3)), {"A", ""}},
      {"empty text", {3}, {""}},
      {"only a terminator", {3, 0}, {""}},
      {"utf16 values each with BOM",
       cat({{1, 0xFF, 0xFE, 'A', 0, 0, 0, 0xFF, 0xFE, 'B', 0, 0, 0}}), {"A", "B"}},
      {"utf16 later value inherits BE", cat({{1, 0xFE, 0xFF, 0, 'A', 0, 0, 0, 'B'}}), {"A", "B"}},
      {"utf16be values", cat({{2, 0, 'A', 0, 0, 0, 'B', 0, 0}}), {"A", "B"}},
      // A zero byte inside a UTF-16 code unit is no terminator.
      {"utf16 unaligned zeros", cat({{1, 0xFF, 0xFE, 0x00, 0x01, 0x00, 0x01}}), {"\xC4\x80\xC4\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenericTag tag = parse_frames(4, frame24("TIT2", c.body));
    EXPECT_EQ(texts(tag, GenericKey::TitleKey), c.values);
  }
}

TEST(Id3v2ReadTest, UndoesTagLevelUnsynchronisationBefore24) {
  // An APIC whose data holds 0xFF bytes, then a title: unsynchronised as a whole.
  Bytes data = {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0x00, 0x42};
  Bytes clean = cat({frame23("APIC", cat({{0}, bytes("image/jpeg"), {0, 3, 0}, data})),
                     frame23("TIT2", text_body(0, "T\xFF"))});
  // Stuffs a zero only where it is required: before a zero, before a byte of 0xE0 or more, and at
  // the end. In the picture data FF D8 stays as it is, while FF E0 and FF 00 gain a zero; the
  // closing FF of the title gains the third one.
  Bytes stored;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    stored.push_back(clean[i]);
    if (clean[i] == 0xFF && (i + 1 == clean.size() || clean[i + 1] == 0 || clean[i + 1] >= 0xE0)) {
      stored.push_back(0);
    }
  }
  ASSERT_GT(stored.size(), clean.size());
  // The frame sizes were written before the zeros went in, so they count clean bytes. The reader
  // has to undo the stuffing over the whole tag before it walks the frames, or the walk would miss
  // the title behind the picture.
  for (std::uint8_t major : {std::uint8_t{2}, std::uint8_t{3}}) {
    Bytes body = stored;
    if (major == 2) {
      // The 2.2 picture has a fixed three-letter format without a terminator; the bytes 3 and 0
      // behind it are the picture role and the end of an empty description.
      Bytes clean22 = cat({frame22("PIC", cat({{0}, bytes("JPG"), {3, 0}, data})),
                           frame22("TT2", text_body(0, "T\xFF"))});
      body.clear();
      // This variant puts a zero behind each 0xFF, even before D8 where none is required, so the
      // reader must drop a zero that follows 0xFF whatever comes next.
      for (std::size_t i = 0; i < clean22.size(); ++i) {
        body.push_back(clean22[i]);
        if (clean22[i] == 0xFF) body.push_back(0);
      }
    }
    GenericTag tag = parse_frames(major, body, 0x80);
    ASSERT_EQ(tag.pictures.size(), 1u) << int{major};
    EXPECT_EQ(tag.pictures[0].data, data);
    // In Latin-1 the byte FF is the character U+00FF, which is C3 BF in UTF-8.
    EXPECT_EQ(texts(tag, GenericKey::TitleKey), Strings{"T\xC3\xBF"});
  }
}

TEST(Id3v2ReadTest, Undoes24UnsynchronisationPerFrameAndForTheTagFlag) {
  // The frame size counts these six stored bytes, with the stuffed zero. In 2.4 the frame is
  // therefore cut out first and its stuffing undone afterwards, the reverse of the older versions.
  Bytes stored_title = {3, 'A', 0xFF, 0x00, 0xFE, 'B'};  // "A\xFF\xFE" + "B" unsynchronised
  Bytes plain = frame24("TALB", text_body(3, "plain"));
  // Frame flag: only that frame is unsynchronised.
  GenericTag by_frame = parse_frames(4, cat({frame24("TIT2", stored_title, 0x0002), plain}));
  // 0xFF and 0xFE are no UTF-8: each reads as U+FFFD.
  EXPECT_EQ(texts(by_frame, GenericKey::TitleKey), Strings{"A\xEF\xBF\xBD\xEF\xBF\xBD" "B"});
  EXPECT_EQ(texts(by_frame, GenericKey::AlbumKey), Strings{"plain"});

  // Binary bodies show the bytes exactly.
  Bytes priv_stored = {'o', 0, 0xFF, 0x00, 0x00, 0xFF, 0x00};
  // One zero goes after each FF: FF 00 00 becomes FF 00, whose second zero was data, and the
  // closing FF 00 becomes FF. The zero behind 'o' stays because no FF precedes it.
  Bytes priv_clean = {'o', 0, 0xFF, 0x00, 0xFF};
  GenericTag frame_flag = parse_frames(4, frame24("PRIV", priv_stored, 0x0002));
  GenericTag tag_flag = parse_frames(4, frame24("PRIV", priv_stored), 0x80);
  // Without either flag the pairs FF 00 are ordinary data and must be left alone.
  GenericTag neither = parse_frames(4, frame24("PRIV", priv_stored));
  // Checked before the values are read by index, since a fatal failure here leaves the test at
  // once.
  for (const GenericTag* t : {&frame_flag, &tag_flag, &neither}) ASSERT_EQ(t->entries.size(), 1u);
  EXPECT_EQ(std::get<Bytes>(frame_flag.entries[0].value), priv_clean);
  EXPECT_EQ(std::get<Bytes>(tag_flag.entries[0].value), priv_clean);
  EXPECT_EQ(std::get<Bytes>(neither.entries[0].value), priv_stored);
}

TEST(Id3v2ReadTest, RemovesGroupingByteAndDataLengthIndicator) {
  // With its encoding byte this body is eight bytes long. Flag 0x0040 puts a group byte in front
  // of it and 0x0001 a four-byte length; with both, as in 0x0041, the group byte comes first. The
  // frame size includes these extras.
  Bytes body = text_body(3, "Grouped");
  GenericTag v24 = parse_frames(
      4, cat({frame24("TIT2", cat({{0x07}, synchsafe(static_cast<std::uint32_t>(body.size())), body}),
                      0x0041),
              frame24("TALB", cat({synchsafe(static_cast<std::uint32_t>(body.size())), body}), 0x0001),
              frame24("TPE1", cat({{0x07}, body}), 0x0040)}));
  EXPECT_EQ(texts(v24, GenericKey::TitleKey), Strings{"Grouped"});
  EXPECT_EQ(texts(v24, GenericKey::AlbumKey), Strings{"Grouped"});
  EXPECT_EQ(texts(v24, GenericKey::ArtistKey), Strings{"Grouped"});

  // Version 2.3 marks the group byte with 0x0020. Reading the flags by the 2.4 table would leave
  // the byte 07 in place, where it would be taken for the text encoding.
  GenericTag v23 = parse_frames(3, frame23("TIT2", cat({{0x07}, text_body(0, "Grouped")}), 0x0020));
  EXPECT_EQ(texts(v23, GenericKey::TitleKey), Strings{"Grouped"});
}

TEST(Id3v2ReadTest, SkipsTheExtendedHeader) {
  Bytes frames = frame23("TIT2", text_body(0, "After"));
  // 2.3: a plain size of 6 that does not count itself, then 6 bytes.
  Bytes ext23 = cat({be32(6), {0, 0, 0, 0, 0, 0}});
  // Ten bytes are skipped here, four of size and the six it counts. Skipping six would leave the
  // walk on zeros, which count as padding, and the title would be lost.
  EXPECT_EQ(texts(parse_frames(3, cat({ext23, frames}), 0x40), GenericKey::TitleKey),
            Strings{"After"});
  // 2.3 with a CRC: size 10.
  Bytes ext23crc = cat({be32(10), {0x80, 0, 0, 0, 0, 0}, be32(0x12345678)});
  // The checksum makes the counted part ten bytes, so fourteen are skipped. Its value does not
  // belong to the data, and the tag is still accepted.
  EXPECT_EQ(texts(parse_frames(3, cat({ext23crc, frames}), 0x40), GenericKey::TitleKey),
            Strings{"After"});
  // 2.4: a synchsafe size that counts itself.
  Bytes ext24 = cat({synchsafe(6), {1, 0}});
  EXPECT_EQ(texts(parse_frames(4, cat({ext24, frame24("TIT2", text_body(3, "After"))}), 0x40),
                  GenericKey::TitleKey),
            Strings{"After"});
}

TEST(Id3v2ReadTest, AnExtendedHeaderThatCannotBeReadFailsTheTag) {
  struct Case {
    std::uint8_t major;
    Bytes body;
  };
  // The frames begin where the extended header ends, so a bad size leaves no place to start and
  // the tag fails as a whole. In the last case 0x86 without its high bit would be 6, exactly the
  // length present: the high bit alone has to cause the refusal.
  const Case cases[] = {
      {3, {0, 0}},                                       // no room for the size
      {3, cat({be32(100), {0, 0, 0, 0, 0, 0}})},           // runs past the tag
      {4, {0, 0, 0}},                                    // no room
      {4, cat({synchsafe(3), {1, 0}})},                  // smaller than itself
      {4, cat({synchsafe(50), {1, 0}})},                 // runs past the tag
      {4, cat({{0x00, 0x00, 0x00, 0x86}, {1, 0}})},      // not synchsafe
  };
  for (const Case& c : cases) {
    Bytes whole = tag_bytes(c.major, 0x40, c.body);
    auto header = id3v2::parse_header(whole);
    ASSERT_TRUE(header);
    EXPECT_FALSE(id3v2::parse_tag(*header, std::span(whole).subspan(10)).has_value());
  }
}

TEST(Id3v2ReadTest, KeepsCompressedAndEncryptedFramesOpaque) {
  // The compressed body starts with the four-byte unpacked size, and the encrypted one with a byte
  // for the method. Both stay in the kept body, so what is stored is the frame body without
  // changes.
  Bytes compressed_body = cat({be32(50), {0x78, 0x9C, 1, 2, 3}});
  Bytes encrypted_body = {0x80, 9, 9, 9};
  GenericTag v23 = parse_frames(3, cat({frame23("TIT2", compressed_body, 0x0080),
                                        frame23("TALB", encrypted_body, 0x0040),
                                        frame23("TPE1", text_body(0, "Visible"))}));
  // A frame that cannot be decoded must not appear as text, even though its ID is in the key
  // table. The readable frame next to it is still found.
  EXPECT_TRUE(texts(v23, GenericKey::TitleKey).empty());
  EXPECT_TRUE(texts(v23, GenericKey::AlbumKey).empty());
  EXPECT_EQ(texts(v23, GenericKey::ArtistKey), Strings{"Visible"});
  ASSERT_EQ(v23.opaque.size(), 2u);
  EXPECT_EQ(v23.opaque[0].id, "TIT2");
  EXPECT_EQ(v23.opaque[0].flags, 0x0080);
  // The version is kept with the item because flag bits and the order of the extra bytes depend on
  // it; the writer needs it to convert a 2.3 frame.
  EXPECT_EQ(v23.opaque[0].version, 3);
  EXPECT_EQ(v23.opaque[0].body, compressed_body);
  EXPECT_EQ(v23.opaque[1].id, "TALB");
  EXPECT_EQ(v23.opaque[1].body, encrypted_body);

  // In 2.4 compression is 0x0008, and it comes with the length flag 0x0001, hence 0x0009;
  // encryption is 0x0004. The prefix built for 2.3 can serve here too, since 50 has the same bytes
  // in plain and synchsafe form.
  GenericTag v24 = parse_frames(4, cat({frame24("TIT2", compressed_body, 0x0009),
                                        frame24("TALB", encrypted_body, 0x0004)}));
  EXPECT_TRUE(v24.entries.empty());
  ASSERT_EQ(v24.opaque.size(), 2u);
  EXPECT_EQ(v24.opaque[0].flags, 0x0009);
  EXPECT_EQ(v24.opaque[0].version, 4);
  EXPECT_EQ(v24.opaque[0].body, compressed_body);
  // Under a tag-wide unsynchronisation the kept frame carries the flag itself.
  GenericTag unsync = parse_frames(4, frame24("TALB", encrypted_body, 0x0004), 0x80);
  ASSERT_EQ(unsync.opaque.size(), 1u);
  // 0x0004 gains 0x0002. Rendered tags have a header flag byte of 0, so without the added bit
  // nothing would say that the kept bytes are stuffed.
  EXPECT_EQ(unsync.opaque[0].flags, 0x0006);
}

TEST(Id3v2ReadTest, AcceptsPlain24FrameSizesWhereTheySynchronise) {
  // 256 bytes of data: 00 00 01 00 read as synchsafe would be 128.
  Bytes big(255, 'x');
  // One encoding byte and 255 letters make 256, the smallest size whose plain form can pass as a
  // different synchsafe number.
  Bytes title_body = cat({{3}, big});
  Bytes wrong_size = cat({bytes("TIT2"), be32(256), {0, 0}, title_body});
  Bytes next = frame24("TALB", text_body(3, "Next"));
  // Taken as synchsafe, the size would end the frame after 128 bytes, among the letters x, where
  // no frame ID can start. The plain reading ends exactly at TALB, so the next frame decides which
  // one holds.
  GenericTag tag = parse_frames(4, cat({wrong_size, next}));
  EXPECT_EQ(texts(tag, GenericKey::TitleKey), Strings{std::string(255, 'x')});
  EXPECT_EQ(texts(tag, GenericKey::AlbumKey), Strings{"Next"});

  // A size byte with the high bit set can only be plain.
  Bytes body200 = cat({{3}, Bytes(199, 'y')});
  // 200 is 0xC8, which has its high bit set. The following album shows that the frame was passed
  // over with its full length.
  Bytes high_bit = cat({bytes("TIT2"), be32(200), {0, 0}, body200});
  EXPECT_EQ(texts(parse_frames(4, cat({high_bit, next})), GenericKey::AlbumKey), Strings{"Next"});

  // A correct synchsafe size stays synchsafe when both readings could land.
  Bytes exact = cat({frame24("TIT2", title_body), next});
  // 256 is stored here as 00 00 02 00. The plain reading of 512 would run past the 281 bytes of
  // frames, while the synchsafe one lands on the album.
  GenericTag ok = parse_frames(4, exact);
  EXPECT_EQ(texts(ok, GenericKey::TitleKey), Strings{std::string(255, 'x')});
  EXPECT_EQ(texts(ok, GenericKey::AlbumKey), Strings{"Next"});
}

// ----- Reading: the frames with rules of their own -----

TEST(Id3v2ReadTest, GenreRules) {
  struct Case {
    std::string_view text;
    Strings genres;
  };
  // Numbers from 0 to 191 name a genre, with leading zeros or a plus allowed; 192 stays text.
  // References in parentheses become values of their own, and text behind them is one more, so
  // "(17)Rock" gives Rock twice. This splitting applies to a single value: "(17)Rock" followed by
  // "Pop" is kept as written. RX and CR match in upper case only, and empty text gives no genre.
  const Case cases[] = {
      {"Rock", {"Rock"}},
      {"17", {"Rock"}},
      {"+17", {"Rock"}},
      {"017", {"Rock"}},
      {"191", {"Psybient"}},
      {"192", {"192"}},
      {"0", {"Blues"}},
      {"+", {"+"}},
      {"1234", {"1234"}},
      {"(17)", {"Rock"}},
      {"(17)(18)", {"Rock", "Techno"}},
      {"(17)Rock", {"Rock", "Rock"}},
      {"(4)Eurodisco", {"Disco", "Eurodisco"}},
      {"(RX)(CR)", {"Remix", "Cover"}},
      {"RX", {"Remix"}},
      {"CR", {"Cover"}},
      {"rx", {"rx"}},
      {std::string_view("Rock\0Pop", 8), {"Rock", "Pop"}},
      {std::string_view("17\0" "18\0", 6), {"Rock", "Techno"}},
      {std::string_view("(17)Rock\0Pop", 12), {"(17)Rock", "Pop"}},
      {"(Unclosed", {"(Unclosed"}},
      {"()", {""}},
      {"Jazz (Live)", {"Jazz (Live)"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    GenericTag tag = parse_frames(3, frame23("TCON", text_body(0, c.text)));
    EXPECT_EQ(texts(tag, GenericKey::GenreKey), c.genres);
  }
}

TEST(Id3v2ReadTest, TrackAndDiscRules) {
  struct Case {
    std::string_view text;
    Strings number;
    Strings total;
  };
  // Both parts must be numbers that fit 32 bits, and they keep their spelling: " 3 / 12 " loses
  // its spaces, but "03" keeps its zero. Otherwise the text goes whole to the total key, so
  // 4294967295 is a number and 4294967296 is not. Literals such as "3\0" "12" are split because
  // "\012" would be a single octal escape.
  const Case cases[] = {
      {"3", {"3"}, {}},
      {"3/12", {"3"}, {"12"}},
      {" 3 / 12 ", {"3"}, {"12"}},
      {"03/012", {"03"}, {"012"}},
      {"+3", {"+3"}, {}},
      {std::string_view("3\0" "12", 4), {"3"}, {"12"}},
      {std::string_view("3\0", 2), {"3"}, {}},
      {"4294967295/4294967295", {"4294967295"}, {"4294967295"}},
      // Not numbers: the text whole under the total key.
      {"4294967296", {}, {"4294967296"}},
      {"3/", {}, {"3/"}},
      {"/12", {}, {"/12"}},
      {"A/12", {}, {"A/12"}},
      {"3/B", {}, {"3/B"}},
      {"3/12/1", {}, {"3/12/1"}},
      {"-1", {}, {"-1"}},
      {"", {}, {""}},
      {std::string_view("A\0B", 3), {}, {"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    GenericTag trck = parse_frames(4, frame24("TRCK", text_body(3, c.text)));
    EXPECT_EQ(texts(trck, GenericKey::TrackNoKey), c.number);
    EXPECT_EQ(texts(trck, GenericKey::TrackOfKey), c.total);
    // Runs the same table through the disc frame, so a change to the pair rules has to hold for
    // both.
    GenericTag tpos = parse_frames(4, frame24("TPOS", text_body(3, c.text)));
    EXPECT_EQ(texts(tpos, GenericKey::DiscNoKey), c.number);
    EXPECT_EQ(texts(tpos, GenericKey::DiscOfKey), c.total);
  }
}

TEST(Id3v2ReadTest, UserTextRules) {
  struct Case {
    std::string_view body;  // after the encoding byte
    TagKey key;
    Strings values;
    bool opaque;
  };
  // A known description such as ARTISTS is matched without regard to case. Other descriptions
  // become free keys, except empty ones and those of four bytes, which stay opaque: a free key of
  // four letters, such as "TCOM", is written as a frame of that name, so "TIT2" here would turn
  // into a title frame.
  const Case cases[] = {
      {std::string_view("ARTISTS\0A\0B", 11), GenericKey::ArtistsKey, {"A", "B"}, false},
      {std::string_view("artists\0A", 9), GenericKey::ArtistsKey, {"A"}, false},
      {std::string_view("REPLAYGAIN_TRACK_GAIN\0-6.5 dB", 29),
       TagKey(std::string("REPLAYGAIN_TRACK_GAIN")), {"-6.5 dB"}, false},
      {std::string_view("Mood\0Calm", 9), TagKey(std::string("Mood")), {}, true},
      {std::string_view("TIT2\0Title", 10), GenericKey::TitleKey, {}, true},
      {std::string_view("\0Value", 6), TagKey(std::string("")), {}, true},
      {std::string_view("MusicBrainz Album Id\0x", 22), TagKey(std::string("MusicBrainz Album Id")),
       {"x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    GenericTag tag = parse_frames(4, frame24("TXXX", text_body(3, c.body)));
    EXPECT_EQ(texts(tag, c.key), c.values);
    if (c.opaque) {
      EXPECT_TRUE(tag.entries.empty());
      ASSERT_EQ(tag.opaque.size(), 1u);
      EXPECT_EQ(tag.opaque[0].id, "TXXX");
      EXPECT_EQ(tag.opaque[0].version, 4);
      // The kept body includes the encoding byte, which the writer needs to put the frame back
      // unchanged.
      EXPECT_EQ(tag.opaque[0].body, text_body(3, c.body));
    } else {
      EXPECT_TRUE(tag.opaque.empty());
    }
  }
  // Four bytes of UTF-8 that are two characters are still four bytes.
  GenericTag two_chars = parse_frames(4, frame24("TXXX", text_body(3, std::string_view("\xC3\xA9\xC3\xA9\0v", 6))));
  // Two characters of two bytes each reach the length of four, so the frame is kept opaque. The
  // rule measures the UTF-8 bytes, not the characters.
  EXPECT_TRUE(two_chars.entries.empty());
  EXPECT_EQ(two_chars.opaque.size(), 1u);
}

TEST(Id3v2ReadTest, EveryCommentFrameGivesCommentEntries) {
  // A comment body is the encoding, three letters of language, a terminated description and then
  // the values. The second frame holds "S" and "T" behind its description, with a byte order mark
  // at each string.
  Bytes frames = cat({
      frame23("COMM", cat({{0}, bytes("eng"), bytes(std::string_view("\0First", 6))})),
      frame23("COMM", cat({{1}, bytes("deu"), {0xFF, 0xFE, 'd', 0, 0, 0, 0xFF, 0xFE, 'S', 0, 0, 0,
                                                  0xFF, 0xFE, 'T', 0}})),
      frame23("COMM", cat({{0}, bytes("XXX"), bytes(std::string_view("iTunNORM\0 0000", 14))})),
  });
  GenericTag tag = parse_frames(3, frames);
  EXPECT_EQ(texts(tag, GenericKey::CommentKey), (Strings{"First", "S", "T", " 0000"}));
  // Three frames give four entries; the two values of the second frame each carry a copy of its
  // language and description. The space that opens " 0000" is kept.
  ASSERT_EQ(tag.entries.size(), 4u);
  EXPECT_EQ(tag.entries[0].language, "eng");
  EXPECT_EQ(tag.entries[0].description, "");
  EXPECT_EQ(tag.entries[1].language, "deu");
  EXPECT_EQ(tag.entries[1].description, "d");
  EXPECT_EQ(tag.entries[2].description, "d");
  EXPECT_EQ(tag.entries[3].description, "iTunNORM");
}

TEST(Id3v2ReadTest, PictureFramesAndTheirMimeTypes) {
  struct Case {
    std::string_view mime;
    std::optional<PictureMime> expected;
  };
  using K = PictureMime::Kind;
  // Known types match without regard to case, and image/jpg counts as JPEG. Unknown text is kept
  // with Kind::Other so that it can be written back, and that includes "PNG" without its prefix.
  // An empty type is no type, which differs from an unknown one.
  const Case cases[] = {
      {"image/png", PictureMime{K::PNG, {}}},   {"IMAGE/PNG", PictureMime{K::PNG, {}}},
      {"image/jpeg", PictureMime{K::JPEG, {}}}, {"image/jpg", PictureMime{K::JPEG, {}}},
      {"image/tiff", PictureMime{K::TIFF, {}}}, {"image/bmp", PictureMime{K::BMP, {}}},
      {"image/gif", PictureMime{K::GIF, {}}},   {"image/webp", PictureMime{K::Other, "image/webp"}},
      {"PNG", PictureMime{K::Other, "PNG"}},    {"", std::nullopt},
  };
  // The zero in the middle shows that picture data runs to the end of the frame and does not stop
  // at a terminator.
  Bytes data = {0x89, 'P', 'N', 'G', 0, 1, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mime));
    GenericTag tag = parse_frames(
        4, frame24("APIC", cat({{3}, bytes(c.mime), {0, 4}, bytes("Back"), {0}, data})));
    ASSERT_EQ(tag.pictures.size(), 1u);
    EXPECT_EQ(tag.pictures[0].mime, c.expected);
    EXPECT_EQ(tag.pictures[0].role, 4);
    EXPECT_EQ(tag.pictures[0].description, std::optional<std::string>("Back"));
    EXPECT_EQ(tag.pictures[0].data, data);
    EXPECT_TRUE(tag.entries.empty());
  }
  // UTF-16 description, empty description absent.
  GenericTag utf16 = parse_frames(
      3, cat({frame23("APIC", cat({{1}, bytes("image/jpeg"), {0, 3, 0xFF, 0xFE, 'F', 0, 0, 0}, data})),
              frame23("APIC", cat({{0}, bytes("image/jpeg"), {0, 3, 0}, data}))}));
  // The encoding byte governs the description only. In the first frame the type still ends at one
  // zero although the text is UTF-16, and the description "F" ends at two.
  ASSERT_EQ(utf16.pictures.size(), 2u);
  EXPECT_EQ(utf16.pictures[0].description, std::optional<std::string>("F"));
  EXPECT_EQ(utf16.pictures[1].description, std::nullopt);
  EXPECT_EQ(utf16.pictures[1].data, data);
}

TEST(Id3v2ReadTest, Version22PictureFormats) {
  struct Case {
    std::string_view format;
    std::optional<PictureMime> expected;
  };
  using K = PictureMime::Kind;
  // Version 2.2 stores three letters in place of a MIME type, and here "PNG" does name the known
  // type. Case is ignored again, and an unknown format is kept as text.
  const Case cases[] = {
      {"PNG", PictureMime{K::PNG, {}}}, {"JPG", PictureMime{K::JPEG, {}}},
      {"jpg", PictureMime{K::JPEG, {}}}, {"GIF", PictureMime{K::GIF, {}}},
      {"BMP", PictureMime{K::BMP, {}}}, {"XYZ", PictureMime{K::Other, "XYZ"}},
  };
  for (const Case& c : cases) {
    // The format has a fixed width and no terminator, so the role 3 follows at once. Then come the
    // description "d", its zero and the data 9 9.
    GenericTag tag = parse_frames(2, frame22("PIC", cat({{0}, bytes(c.format), {3}, bytes("d"), {0, 9, 9}})));
    ASSERT_EQ(tag.pictures.size(), 1u);
    EXPECT_EQ(tag.pictures[0].mime, c.expected);
    EXPECT_EQ(tag.pictures[0].role, 3);
    EXPECT_EQ(tag.pictures[0].data, (Bytes{9, 9}));
  }
}

TEST(Id3v2ReadTest, FramesOutsideTheKeyTableBecomeFreeEntries) {
  Bytes frames = cat({
      frame24("TCOM", text_body(3, std::string_view("Bach\0Handel", 11))),
      frame24("WOAR", bytes("http://a.example/")),
      frame24("WXXX", cat({{3}, bytes("home"), {0}, bytes("http://b.example/")})),
      frame24("USLT", cat({{3}, bytes("eng"), bytes("verse"), {0}, bytes("la la\nla")})),
      frame24("PRIV", cat({bytes("owner"), {0, 1, 2, 3}})),
      frame24("MCDI", {1, 2, 3}),
  });
  GenericTag tag = parse_frames(4, frames);
  // Six frames give seven entries because TCOM holds two values, so WOAR is at index 2 and MCDI at
  // index 6.
  ASSERT_EQ(tag.entries.size(), 7u);
  EXPECT_EQ(texts(tag, "TCOM"), (Strings{"Bach", "Handel"}));
  EXPECT_EQ(std::get<audio::Locator>(tag.entries[2].value).url, "http://a.example/");
  EXPECT_EQ(tag.entries[3].key, TagKey(std::string("WXXX")));
  EXPECT_EQ(std::get<audio::Locator>(tag.entries[3].value).url, "http://b.example/");
  EXPECT_EQ(tag.entries[3].description, "home");
  EXPECT_EQ(texts(tag, "USLT"), Strings{"la la\nla"});
  EXPECT_EQ(tag.entries[4].language, "eng");
  EXPECT_EQ(tag.entries[4].description, "verse");
  // The owner text and its zero stay in the value. The body is not taken apart, which lets the
  // writer store it again without changes.
  EXPECT_EQ(std::get<Bytes>(tag.entries[5].value), cat({bytes("owner"), {0, 1, 2, 3}}));
  EXPECT_EQ(tag.entries[6].key, TagKey(std::string("MCDI")));
}

TEST(Id3v2ReadTest, OlderFrameIdsAreRenamedOrDropped) {
  GenericTag v22 = parse_frames(2, cat({
      frame22("TCM", text_body(0, "Composer")),
      frame22("TXX", text_body(0, std::string_view("ARTISTS\0A", 9))),
      frame22("COM", cat({{0}, bytes("eng"), {0}, bytes("Hi")})),
      frame22("ULT", cat({{0}, bytes("eng"), {0}, bytes("Lyrics")})),
      frame22("WXX", cat({{0}, {0}, bytes("http://c.example/")})),
      frame22("TOR", text_body(0, "1970")),
      frame22("TDA", text_body(0, "0101")),  // no 2.4 frame
      frame22("CRM", {1, 2, 3}),             // no 2.4 frame
      frame22("ZZZ", {1}),                   // unknown
  }));
  EXPECT_EQ(texts(v22, "TCOM"), Strings{"Composer"});
  EXPECT_EQ(texts(v22, GenericKey::ArtistsKey), Strings{"A"});
  EXPECT_EQ(texts(v22, GenericKey::CommentKey), Strings{"Hi"});
  EXPECT_EQ(texts(v22, "USLT"), Strings{"Lyrics"});
  EXPECT_EQ(texts(v22, "TDOR"), Strings{"1970"});
  // Nine frames leave six entries. TDA, CRM and ZZZ are dropped, TDA because there is no year
  // frame for it to join. The WXX link is covered by this count alone.
  EXPECT_EQ(v22.entries.size(), 6u);

  GenericTag v23 = parse_frames(3, cat({
      frame23("TYER", text_body(0, "1984")),
      frame23("TDAT", text_body(0, "0102")),
      frame23("TIME", text_body(0, "1200")),
      frame23("TRDA", text_body(0, "x")),
      frame23("TSIZ", text_body(0, "1")),
      frame23("EQUA", {1}),
      frame23("RVAD", {1}),
      frame23("TORY", text_body(0, "1970")),
      frame23("IPLS", text_body(0, std::string_view("producer\0Ann", 12))),
  }));
  // The day frame is day before month: 0102 is the first of February, and 1200 adds the time.
  EXPECT_EQ(texts(v23, GenericKey::DateKey), Strings{"1984-02-01T12:00"});
  EXPECT_EQ(texts(v23, "TDOR"), Strings{"1970"});
  EXPECT_EQ(texts(v23, "TIPL"), (Strings{"producer", "Ann"}));
  // The date, TDOR and the two values of TIPL make four. TDAT and TIME are used up by the date;
  // TRDA, TSIZ, EQUA and RVAD leave nothing.
  EXPECT_EQ(v23.entries.size(), 4u);
}

// The day (DDMM) and time (HHMM) frames of 2.2 and 2.3 have no 2.4 frame of
// their own: they join the date that the year frame becomes, in any frame
// order, when year, day and time are well formed.
TEST(Id3v2ReadTest, DayAndTimeOfOlderVersionsJoinTheDate) {
  struct Case {
    const char* what;
    GenericTag tag;
    Strings date;
  };
  // The parts join from the left: a time counts only when there is a day, and a day only when the
  // year has four digits and the day four. So 1999 with 2359 but no day stays "1999". A day of
  // 0206 is the second of June, and a day in UTF-16 works like one in Latin-1.
  const Case cases[] = {
      {"2.3 all three", parse_frames(3, cat({frame23("TYER", text_body(0, "1999")),
                                             frame23("TDAT", text_body(0, "3112")),
                                             frame23("TIME", text_body(0, "2359"))})),
       {"1999-12-31T23:59"}},
      {"2.3 day first", parse_frames(3, cat({frame23("TDAT", text_body(1, std::string_view("\xFF\xFE" "0\0" "5\0" "0\0" "1\0", 10))),
                                             frame23("TYER", text_body(0, "2001"))})),
       {"2001-01-05"}},
      {"2.2", parse_frames(2, cat({frame22("TYE", text_body(0, "1987")), frame22("TDA", text_body(0, "0206")),
                                   frame22("TIM", text_body(0, "0930"))})),
       {"1987-06-02T09:30"}},
      {"time without day", parse_frames(3, cat({frame23("TYER", text_body(0, "1999")),
                                                frame23("TIME", text_body(0, "2359"))})),
       {"1999"}},
      {"malformed day", parse_frames(3, cat({frame23("TYER", text_body(0, "1999")),
                                             frame23("TDAT", text_body(0, "31-12"))})),
       {"1999"}},
      {"year of five digits", parse_frames(3, cat({frame23("TYER", text_body(0, "19999")),
                                                   frame23("TDAT", text_body(0, "3112"))})),
       {"19999"}},
      {"no year", parse_frames(3, cat({frame23("TDAT", text_body(0, "3112")),
                                       frame23("TIME", text_body(0, "2359"))})),
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(c.tag, GenericKey::DateKey), c.date) << c.what;
    // Day and time frames that could not be joined must not turn up as entries of their own, so
    // the number of entries equals the number of dates.
    EXPECT_EQ(c.tag.entries.size(), c.date.size()) << c.what;
  }
  // And the joined date is what a save writes, as the 2.4 timestamp.
  GenericTag again = parse(render(cases[0].tag));
  EXPECT_EQ(texts(again, GenericKey::DateKey), Strings{"1999-12-31T23:59"});
}

// ----- Reading: damage -----

TEST(Id3v2ReadTest, DamageEndsTheWalkAndKeepsWhatCameBefore) {
  // The valid title in front must survive in each case, and the valid album stands behind some of
  // the damage.
  Bytes good = frame24("TIT2", text_body(3, "Kept"));
  Bytes after = frame24("TALB", text_body(3, "Lost"));
  struct Case {
    const char* name;
    Bytes frames;
  };
  // Once no frame header can be read, the reader does not search for the next one. Zeros count as
  // padding, so even the whole album frame behind twenty of them is ignored.
  const Case cases[] = {
      {"size past the end", cat({good, bytes("TPE1"), synchsafe(1000), {0, 0}, {3, 'x'}})},
      {"invalid frame ID", cat({good, bytes("tpe1"), synchsafe(2), {0, 0}, {3, 'x'}, after})},
      {"padding", cat({good, Bytes(20, 0), after})},
      {"header cut short", cat({good, bytes("TPE1"), {0, 0}})},
      {"garbage", cat({good, Bytes(30, 0xFF)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenericTag tag = parse_frames(4, c.frames);
    EXPECT_EQ(texts(tag, GenericKey::TitleKey), Strings{"Kept"});
    EXPECT_EQ(tag.entries.size(), 1u);
  }
}

TEST(Id3v2ReadTest, DamagedBodiesArePassedOver) {
  Bytes after = frame24("TALB", text_body(3, "After"));
  // These frames have a correct size, so unlike broken headers they do not end the walk: the
  // reader steps over the body and goes on with the album.
  const Bytes damaged[] = {
      frame24("TIT2", {}),                                   // empty frame
      frame24("TIT2", text_body(7, "bad encoding")),
      frame24("COMM", {3, 'e', 'n'}),                        // shorter than its layout
      frame24("APIC", cat({{3}, bytes("image/png")})),       // MIME without terminator
      frame24("APIC", cat({{3}, bytes("image/png"), {0}})),  // no picture type
      frame24("APIC", cat({{3}, bytes("image/png"), {0, 3}, bytes("desc")})),  // no terminator
      frame24("TXXX", text_body(3, "no terminator")),
      frame24("WXXX", text_body(3, "no terminator")),
      frame24("TIT2", {0x07}, 0x0040),  // grouping byte only... then nothing
      frame24("TIT2", {0, 0, 1}, 0x0001),  // data length indicator cut short
  };
  for (const Bytes& d : damaged) {
    GenericTag tag = parse_frames(4, cat({d, after}));
    EXPECT_EQ(texts(tag, GenericKey::AlbumKey), Strings{"After"});
    // The count also shows that the damaged frame left no half-read entry, such as a title with an
    // unknown encoding.
    EXPECT_EQ(tag.entries.size(), 1u);
    EXPECT_TRUE(tag.pictures.empty());
  }
}

TEST(Id3v2ReadTest, ABodyShorterThanTheHeaderSizeIsReadAsFarAsItGoes) {
  // The title frame ends at byte 25. Cutting to 30 bytes leaves five zeros of the padding, while
  // the header still announces 115 bytes of body.
  Bytes whole = tag_bytes(4, 0, cat({frame24("TIT2", text_body(3, "Kept")), Bytes(100, 0)}));
  whole.resize(30);
  auto header = id3v2::parse_header(whole);
  ASSERT_TRUE(header);
  auto tag = id3v2::parse_tag(*header, std::span(whole).subspan(10));
  ASSERT_TRUE(tag);
  EXPECT_EQ(texts(*tag, GenericKey::TitleKey), Strings{"Kept"});
}

TEST(Id3v2ReadTest, Compressed22TagIsIgnored) {
  // In 2.2 the flag 0x40 means a compressed tag; the extended header it announces in 2.3 and 2.4
  // does not exist there. The parse succeeds and gives an empty tag.
  GenericTag tag = parse_frames(2, frame22("TT2", text_body(0, "x")), 0x40);
  EXPECT_TRUE(tag.empty());
}

TEST(Id3v2ReadTest, ManyTinyValuesStopAtTheItemLimit) {
  // Two million empty values in one frame.
  Bytes body(2'000'000, 0);
  // Turns the first zero into the UTF-8 encoding byte. Each of the 1,999,999 zeros left ends an
  // empty value, so a small frame asks for a very large number of entries.
  body[0] = 3;
  GenericTag tag = parse_frames(4, frame24("TCOM", body));
  // The reader stops exactly at the limit and keeps the entries it has. The two checks that follow
  // hold the limit high enough for real tags and low enough for the allocation limit.
  EXPECT_EQ(tag.entries.size(), id3v2::max_items());
  EXPECT_GT(id3v2::max_items(), 10'000u);
  EXPECT_LE(id3v2::max_items() * 2 * sizeof(TagEntry), audio::kAllocationLimit);
  // The reader could not take the tag whole: no writer may write it back.
  EXPECT_TRUE(tag.partial);
  EXPECT_FALSE(parse_frames(4, frame24("TCOM", text_body(3, "one"))).partial);
}

TEST(Id3v2ReadTest, ExtendedHeaderFlagWithAFrameRightBehindTheHeaderIsNoExtendedHeader) {
  // The flag is set, but the next bytes are a frame ID. As a size, "TIT2" would be 0x54495432, far
  // past the end, and the tag would fail like the unreadable extended headers. The reader has to
  // recognise the frame first.
  for (std::uint8_t major : {3, 4}) {
    SCOPED_TRACE(static_cast<int>(major));
    Bytes frames = major == 3 ? cat({frame23("TIT2", text_body(0, "Title")), frame23("TALB", text_body(0, "Album"))})
                              : cat({frame24("TIT2", text_body(3, "Title")), frame24("TALB", text_body(3, "Album"))});
    GenericTag tag = parse_frames(major, frames, 0x40);
    EXPECT_EQ(texts(tag, GenericKey::TitleKey), std::vector<std::string>{"Title"});
    EXPECT_EQ(texts(tag, GenericKey::AlbumKey), std::vector<std::string>{"Album"});
  }
  // A real extended header is still skipped.
  Bytes extended = cat({be32(6), {0, 0, 0, 0, 0, 0}, frame23("TIT2", text_body(0, "After"))});
  EXPECT_EQ(texts(parse_frames(3, extended, 0x40), GenericKey::TitleKey), std::vector<std::string>{"After"});
}

// ----- Writing -----

TEST(Id3v2WriteTest, APartialTagIsNeverWritten) {
  GenericTag tag(TagFormat::ID3v2);
  // With an entry there is something to write, so the refusal can only come from the partial flag
  // and not from the tag being empty.
  tag.entries.push_back(text_entry(GenericKey::TitleKey, "t"));
  tag.partial = true;
  auto rendered = id3v2::render_tag(tag, audio::WriteSettings{});
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error().kind, audio::TagError::Kind::TooLarge);
}

TEST(Id3v2WriteTest, TagWithoutFramesIsNothing) {
  GenericTag empty(TagFormat::ID3v2);
  EXPECT_TRUE(render(empty).empty());
  // The year key has no frame of its own, so a tag with nothing else counts as empty. The render
  // still succeeds, with no bytes at all.
  GenericTag year_only(TagFormat::ID3v2);
  year_only.entries.push_back(text_entry(GenericKey::YearKey, "2020"));
  EXPECT_TRUE(render(year_only).empty());
}

TEST(Id3v2WriteTest, HeaderFramesAndPaddingLayout) {
  GenericTag tag(TagFormat::ID3v2);
  tag.entries.push_back(text_entry(GenericKey::TitleKey, "T\xC3\xA9"));
  Bytes out = render(tag);
  Bytes frame = frame24("TIT2", text_body(3, "T\xC3\xA9"));
  ASSERT_EQ(out.size(), 10 + frame.size() + 1024);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), cat({bytes("ID3"), {4, 0, 0}}));
  // The header size counts the padding but not the header itself.
  EXPECT_EQ(read_synchsafe(out, 6), frame.size() + 1024);
  // read_synchsafe does not look at the high bits, so they are checked here on their own.
  for (std::size_t i = 6; i < 10; ++i) EXPECT_LT(out[i], 0x80);
  EXPECT_EQ(frames_of(out, 1024), frame);
  // Offset 20 is ten bytes of tag header and ten of frame header.
  EXPECT_EQ(out[20], 3);  // UTF-8 encoding byte
  for (std::size_t i = out.size() - 1024; i < out.size(); ++i) ASSERT_EQ(out[i], 0);
  EXPECT_EQ(render(tag, 0).size(), 10 + frame.size());
}

TEST(Id3v2WriteTest, FrameSizesAreSynchsafe) {
  GenericTag tag(TagFormat::ID3v2);
  tag.entries.push_back(text_entry(GenericKey::TitleKey, std::string(300, 'a')));
  Bytes out = render(tag, 0);
  // The frame size starts at 14, behind the tag header and the four-letter ID. 301 is the encoding
  // byte and 300 letters; above 127 the synchsafe form 00 00 02 2D differs from the plain 00 00 01
  // 2D.
  EXPECT_EQ(Bytes(out.begin() + 14, out.begin() + 18), synchsafe(301));
  EXPECT_EQ(read_synchsafe(out, 6), out.size() - 10);
}

TEST(Id3v2WriteTest, EntriesBecomeFrames) {
  GenericTag tag(TagFormat::ID3v2);
  // Entries of one key lie apart on purpose, with another key between them, and so do the two
  // comments that share a language and a description.
  tag.entries = {
      text_entry(GenericKey::TitleKey, "Title"),
      text_entry(GenericKey::ArtistKey, "A"),
      text_entry(GenericKey::ArtistsKey, "A"),
      text_entry(GenericKey::AlbumKey, "Album"),
      text_entry(GenericKey::ArtistsKey, "B"),
      text_entry(GenericKey::AlbumArtistsKey, "Band"),
      text_entry(GenericKey::YearKey, "1999"),
      text_entry(GenericKey::DateKey, "1999"),
      text_entry(GenericKey::GenreKey, "Rock"),
      text_entry(GenericKey::GenreKey, "Pop"),
      TagEntry{GenericKey::CommentKey, std::string("Hi"), "eng", "d"},
      text_entry(GenericKey::CommentKey, "Plain"),
      TagEntry{GenericKey::CommentKey, std::string("Again"), "eng", "d"},
      text_entry(TagKey(std::string("MusicBrainz Album Id")), "id"),
  };
  // Values of one key are gathered in a single frame at the place of the first, so "B" moves in
  // front of the album. Comments are gathered only if language and description agree: "Hi" and
  // "Again" share a frame, "Plain" gets its own. The year entry writes nothing.
  Bytes expected = cat({
      frame24("TIT2", text_body(3, "Title")),
      frame24("TPE1", text_body(3, "A")),
      frame24("TXXX", text_body(3, std::string_view("ARTISTS\0A\0B", 11))),
      frame24("TALB", text_body(3, "Album")),
      frame24("TPE2", text_body(3, "Band")),
      frame24("TDRC", text_body(3, "1999")),
      frame24("TCON", text_body(3, std::string_view("Rock\0Pop", 8))),
      frame24("COMM", cat({{3}, bytes("eng"), bytes("d"), {0}, bytes(std::string_view("Hi\0Again", 8))})),
      frame24("COMM", cat({{3}, bytes("XXX"), {0}, bytes("Plain")})),
      frame24("TXXX", text_body(3, std::string_view("MusicBrainz Album Id\0id", 23))),
  });
  EXPECT_EQ(frames_of(render(tag), 1024), expected);
}

TEST(Id3v2WriteTest, TrackAndDiscPairs) {
  struct Case {
    std::optional<std::string> number;
    std::optional<std::string> total;
    std::optional<std::string> text;
  };
  // A missing number becomes 0 only if the total is itself a number: 12 gives "0/12", while "A" is
  // written bare.
  const Case cases[] = {
      {"3", std::nullopt, "3"},
      {"3", "12", "3/12"},
      {std::nullopt, "12", "0/12"},
      {std::nullopt, std::nullopt, std::nullopt},
      // A frame that was read whole as its total (no number in front) is
      // written as it was, so repeated saves do not grow it.
      {std::nullopt, "A", "A"},
      {std::nullopt, "0/A", "0/A"},
  };
  for (const Case& c : cases) {
    for (auto [number_key, total_key, id] :
         {std::tuple{GenericKey::TrackNoKey, GenericKey::TrackOfKey, "TRCK"},
          std::tuple{GenericKey::DiscNoKey, GenericKey::DiscOfKey, "TPOS"}}) {
      GenericTag tag(TagFormat::ID3v2);
      // Keeps the tag from being empty in the case without number and total; an empty tag renders
      // to no bytes, and frames_of could not cut a header off it.
      tag.entries.push_back(text_entry(GenericKey::TitleKey, "t"));
      // The total goes in before the number, so the result "3/12" must come from the keys and not
      // from the order of the entries.
      if (c.total) tag.entries.push_back(text_entry(total_key, *c.total));
      if (c.number) tag.entries.push_back(text_entry(number_key, *c.number));
      Bytes expected = frame24("TIT2", text_body(3, "t"));
      if (c.text) expected = cat({expected, frame24(id, text_body(3, *c.text))});
      EXPECT_EQ(frames_of(render(tag), 1024), expected) << id << " " << c.text.value_or("-");
    }
  }
}

TEST(Id3v2RoundTripTest, PairsThatAreNoNumbersStayAsTheyWere) {
  // The reader puts each of these texts whole under the total key, and the writer must not add a
  // number in front. If it did, "A" would become "0/A" and the next save "0/0/A".
  for (std::string_view text : {"A", "0/A", "3/x", "x/3"}) {
    Bytes tag = tag_bytes(4, 0, frame24("TRCK", text_body(3, text)));
    Bytes once = render(parse(tag));
    Bytes twice = render(parse(once));
    EXPECT_EQ(frames_of(once, 1024), frame24("TRCK", text_body(3, text))) << text;
    // The second save has to equal the first byte for byte, header and padding included.
    EXPECT_EQ(once, twice) << text;
  }
}

TEST(Id3v2WriteTest, FreeKeysBecomeTheirFrames) {
  GenericTag tag(TagFormat::ID3v2);
  // A four-letter key names the frame, and the type of the value decides its layout. Raw bytes
  // under a key that is no frame ID have no frame to go to and are left out. The second TCOM value
  // joins the first.
  tag.entries = {
      text_entry(TagKey(std::string("TCOM")), "Bach"),
      TagEntry{TagKey(std::string("WOAR")), audio::Locator{"http://a.example/"}, "XXX", {}},
      TagEntry{TagKey(std::string("WXXX")), audio::Locator{"http://b.example/"}, "XXX", "home"},
      TagEntry{TagKey(std::string("USLT")), std::string("la"), "eng", "v"},
      TagEntry{TagKey(std::string("PRIV")), Bytes{'o', 0, 1}, "XXX", {}},
      TagEntry{TagKey(std::string("Not an ID")), Bytes{1, 2}, "XXX", {}},  // bytes without a frame
      text_entry(TagKey(std::string("TCOM")), "Handel"),
  };
  Bytes expected = cat({
      frame24("TCOM", text_body(3, std::string_view("Bach\0Handel", 11))),
      frame24("WOAR", bytes("http://a.example/")),
      frame24("WXXX", cat({{3}, bytes("home"), {0}, bytes("http://b.example/")})),
      frame24("USLT", cat({{3}, bytes("eng"), bytes("v"), {0}, bytes("la")})),
      frame24("PRIV", {'o', 0, 1}),
  });
  EXPECT_EQ(frames_of(render(tag), 1024), expected);
}

TEST(Id3v2WriteTest, PicturesBecomeApicFrames) {
  GenericTag tag(TagFormat::ID3v2);
  Bytes data = {0xFF, 0xD8, 0xFF, 0xE0};
  tag.pictures = {
      TagPicture{3, PictureMime{PictureMime::Kind::JPEG, {}}, std::nullopt, data},
      TagPicture{4, PictureMime{PictureMime::Kind::Other, "image/webp"}, "Back", data},
      TagPicture{0, std::nullopt, std::nullopt, data},
  };
  // A missing type becomes an empty string, so the third body starts with the encoding, the end of
  // the type, the role 0 and the end of the description. The data FF E0 is written without
  // stuffing.
  Bytes expected = cat({
      frame24("APIC", cat({{3}, bytes("image/jpeg"), {0, 3, 0}, data})),
      frame24("APIC", cat({{3}, bytes("image/webp"), {0, 4}, bytes("Back"), {0}, data})),
      frame24("APIC", cat({{3, 0, 0, 0}, data})),
  });
  Bytes out = render(tag);
  EXPECT_EQ(frames_of(out, 1024), expected);
  GenericTag back = parse(out);
  ASSERT_EQ(back.pictures.size(), 3u);
  EXPECT_EQ(back.pictures[0].mime, (PictureMime{PictureMime::Kind::JPEG, {}}));
  EXPECT_EQ(back.pictures[1].mime, (PictureMime{PictureMime::Kind::Other, "image/webp"}));
  EXPECT_EQ(back.pictures[1].description, std::optional<std::string>("Back"));
  // The empty type reads back as no type, so absence survives the trip.
  EXPECT_EQ(back.pictures[2].mime, std::nullopt);
  EXPECT_EQ(back.pictures[2].role, 0);
}

TEST(Id3v2WriteTest, MimeTextIsLatin1WhateverTheEncoding) {
  GenericTag tag(TagFormat::ID3v2);
  tag.pictures = {TagPicture{3, PictureMime{PictureMime::Kind::Other, "image/x-\xC3\xA9"}, "\xC3\xA9", {1}}};
  // The same letter is written in two ways: as the single byte E9 in the type, which is Latin-1,
  // and as C3 A9 in the description, which follows the UTF-8 encoding byte.
  Bytes out = render(tag);
  EXPECT_EQ(frames_of(out, 1024),
            frame24("APIC", cat({{3}, bytes("image/x-"), {0xE9, 0, 3}, bytes("\xC3\xA9"), {0, 1}})));
  GenericTag back = parse(out);
  ASSERT_EQ(back.pictures.size(), 1u);
  EXPECT_EQ(back.pictures[0].mime, tag.pictures[0].mime);
  EXPECT_EQ(back.pictures[0].description, tag.pictures[0].description);
}

TEST(Id3v2WriteTest, OpaqueItemsAreWrittenBack) {
  GenericTag tag(TagFormat::ID3v2);
  Bytes zlib = {0x78, 0x9C, 1, 2, 3};
  // A 2.3 item must be rearranged, because 2.4 orders the extra bytes and flags differently. The
  // last four cannot be expressed and are left out: TDAT has no successor, three bytes are too few
  // for a size, 2^28 does not fit the synchsafe form, and version 2 is not converted.
  tag.opaque = {
      OpaqueItem{"TIT2", 0x0009, 4, cat({synchsafe(50), zlib})},       // 2.4: verbatim
      OpaqueItem{"TALB", 0xA080, 3, cat({be32(50), zlib})},             // 2.3 compressed
      OpaqueItem{"TPE1", 0x00E0, 3, cat({be32(300), {0x80, 0x05}, zlib})},  // all three extras
      OpaqueItem{"TPE2", 0x0040, 3, cat({{0x80}, zlib})},               // 2.3 encrypted
      OpaqueItem{"TYER", 0x0080, 3, cat({be32(4), zlib})},              // renamed
      OpaqueItem{"TDAT", 0x0080, 3, cat({be32(4), zlib})},              // no 2.4 frame
      OpaqueItem{"TCOM", 0x0080, 3, {0, 0, 1}},                         // too short
      OpaqueItem{"TCOM", 0x0080, 3, cat({be32(1u << 28), zlib})},       // size beyond 28 bits
      OpaqueItem{"TCOM", 0x0080, 2, cat({be32(4), zlib})},              // unknown version
  };
  // Traced for TALB: the upper flags 0xA000 move down one bit to 0x5000, and compression 0x0080
  // becomes 0x0008 with the length flag 0x0001, together 0x5009. For TPE1 the order changes from
  // size, method 80, group 05 to group, method, size; the size 300 becomes synchsafe, and the
  // flags add up to 0x40 + 0x08 + 0x04 + 0x01 = 0x4D.
  Bytes expected = cat({
      frame24("TIT2", cat({synchsafe(50), zlib}), 0x0009),
      frame24("TALB", cat({synchsafe(50), zlib}), 0x5009),
      frame24("TPE1", cat({{0x05, 0x80}, synchsafe(300), zlib}), 0x004D),
      frame24("TPE2", cat({{0x80}, zlib}), 0x0004),
      frame24("TDRC", cat({synchsafe(4), zlib}), 0x0009),
  });
  EXPECT_EQ(frames_of(render(tag), 1024), expected);
}

TEST(Id3v2WriteTest, SizeLimitOf28Bits) {
  EXPECT_TRUE(id3v2::check_tag_size(0).has_value());
  // 2^28 - 1 is the largest number that four groups of seven bits can hold.
  EXPECT_TRUE(id3v2::check_tag_size((1u << 28) - 1).has_value());
  auto at_limit = id3v2::check_tag_size(1u << 28);
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error().kind, audio::TagError::Kind::TooLarge);
  // 2^40 cut to 32 bits would be 0 and pass, so the size has to be checked at its full width.
  EXPECT_FALSE(id3v2::check_tag_size(std::uint64_t{1} << 40).has_value());

  // render_tag counts the padding too, and refuses before allocating.
  GenericTag tag(TagFormat::ID3v2);
  tag.entries.push_back(text_entry(GenericKey::TitleKey, "t"));
  audio::WriteSettings settings;
  settings.preferred_padding = (1u << 28) - 12;  // + 12 bytes of TIT2 frame = 2^28
  auto out = id3v2::render_tag(tag, settings);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, audio::TagError::Kind::TooLarge);
}

// ----- Round trips -----

TEST(Id3v2RoundTripTest, RenderedEntriesReadBackTheSame) {
  GenericTag tag(TagFormat::ID3v2);
  // Two values each for title and album include an empty one, which must not vanish. "A, B" must
  // stay a single value, and the disc has a number without a total.
  tag.entries = {
      text_entry(GenericKey::TitleKey, "Ti\xC3\xA9"),
      text_entry(GenericKey::TitleKey, ""),
      text_entry(GenericKey::ArtistsKey, "A, B"),
      text_entry(GenericKey::AlbumKey, "Album"),
      text_entry(GenericKey::AlbumKey, ""),
      text_entry(GenericKey::DateKey, "2023-05-01"),
      text_entry(GenericKey::GenreKey, "Rock"),
      text_entry(GenericKey::TrackNoKey, "3"),
      text_entry(GenericKey::TrackOfKey, "12"),
      text_entry(GenericKey::DiscNoKey, "1"),
      TagEntry{GenericKey::CommentKey, std::string("C"), "eng", "desc"},
      text_entry(TagKey(std::string("TCOM")), "Bach"),
      text_entry(TagKey(std::string("REPLAYGAIN_TRACK_GAIN")), "-6.5 dB"),
  };
  GenericTag back = parse(render(tag));
  ASSERT_EQ(back.entries.size(), tag.entries.size());
  for (std::size_t i = 0; i < tag.entries.size(); ++i) {
    // Frames group the values of one key, so compare key by key.
    EXPECT_EQ(texts(back, tag.entries[i].key), texts(tag, tag.entries[i].key)) << i;
  }
  for (const TagEntry& e : back.entries) {
    if (e.key == TagKey(GenericKey::CommentKey)) {
      EXPECT_EQ(e.language, "eng");
      EXPECT_EQ(e.description, "desc");
    }
  }
}

TEST(Id3v2RoundTripTest, FreeKeyFramesSurviveByteForByte) {
  // Five frames read as entries. The last two stay opaque: "CODE" is a description of four bytes,
  // and flags 0x0049 mark a compressed title with a group byte. No flag marks stuffing, so FF 00
  // in the PRIV body is plain data and must come back as it is.
  Bytes frames = cat({
      frame24("TCOM", text_body(3, "Composer")),
      frame24("USLT", cat({{3}, bytes("eng"), {0}, bytes("Words\nmore words")})),
      frame24("PRIV", cat({bytes("com.example"), {0, 0xFF, 0x00, 0x10}})),
      frame24("WXXX", cat({{3}, bytes("site"), {0}, bytes("http://d.example/")})),
      frame24("TXXX", text_body(3, std::string_view("REPLAYGAIN_TRACK_GAIN\0-6.50 dB", 30))),
      frame24("TXXX", text_body(3, std::string_view("CODE\0opaque", 11))),
      frame24("TIT2", cat({{0x01}, synchsafe(4), {0x78, 0x9C, 0, 0}}), 0x0049),
  });
  // The header flags of 0 and the 1024 bytes of padding are what render produces. With other
  // padding the tags would differ even if the frames agreed.
  Bytes original = cat({bytes("ID3"), {4, 0, 0}, synchsafe(static_cast<std::uint32_t>(frames.size() + 1024)),
                        frames, Bytes(1024, 0)});
  Bytes again = render(parse(original));
  EXPECT_EQ(again, original);
}

TEST(Id3v2RoundTripTest, Version23TagComesBackAs24) {
  // Each frame needs a different conversion: UTF-16 to UTF-8, the year frame to TDRC, the genre
  // number to its name, and a pair that is split on reading and joined again on writing.
  Bytes frames = cat({
      frame23("TIT2", cat({{1, 0xFF, 0xFE}, {'H', 0, 'i', 0}})),
      frame23("TYER", text_body(0, "1999")),
      frame23("TCON", text_body(0, "(17)")),
      frame23("TRCK", text_body(0, "4/9")),
  });
  Bytes out = render(parse_frames(3, frames));
  Bytes expected = cat({
      frame24("TIT2", text_body(3, "Hi")),
      frame24("TDRC", text_body(3, "1999")),
      frame24("TCON", text_body(3, "Rock")),
      frame24("TRCK", text_body(3, "4/9")),
  });
  EXPECT_EQ(frames_of(out, 1024), expected);
}

// ----- The leading tag -----

TEST(Id3v2LeadingTagTest, ReplacesAddsAndRemovesTheLeadingTag) {
  // Does not begin with "ID3", so once the tag is gone there is nothing more to strip.
  Bytes audio_bytes = {0xFF, 0xFB, 0x90, 0x00, 1, 2, 3};
  Bytes old_tag = tag_bytes(3, 0, cat({frame23("TIT2", text_body(0, "Old")), Bytes(500, 0)}));
  GenericTag tag(TagFormat::ID3v2);
  tag.entries.push_back(text_entry(GenericKey::TitleKey, "New"));
  Bytes rendered = render(tag);
  // Left at its defaults. Comparing with the tag from render, which sets 1024, holds only while
  // that is also the default padding.
  audio::WriteSettings settings;

  Bytes content = cat({old_tag, audio_bytes});
  // The old tag takes 524 bytes and the new one 1048, so the audio has to move back.
  ASSERT_TRUE(splice_writers::write_leading_tag(content, tag, settings));
  EXPECT_EQ(content, cat({rendered, audio_bytes}));  // shorter old tag: grows

  Bytes big_old = tag_bytes(4, 0, cat({frame24("TIT2", text_body(3, "Old")), Bytes(5000, 0)}));
  content = cat({big_old, audio_bytes});
  // Here the old tag takes 5024 bytes. The leftover room is not reused as padding; the audio moves
  // forward to sit behind the new tag.
  ASSERT_TRUE(splice_writers::write_leading_tag(content, tag, settings));
  EXPECT_EQ(content, cat({rendered, audio_bytes}));  // longer old tag: shrinks

  content = audio_bytes;
  ASSERT_TRUE(splice_writers::write_leading_tag(content, tag, settings));
  EXPECT_EQ(content, cat({rendered, audio_bytes}));  // no tag before

  content = cat({old_tag, audio_bytes});
  // An empty tag renders to nothing, and writing nothing has to remove the old tag instead of
  // leaving it in place.
  ASSERT_TRUE(splice_writers::write_leading_tag(content, GenericTag(TagFormat::ID3v2), settings));
  EXPECT_EQ(content, audio_bytes);  // nothing to write: the old tag goes

  content = cat({old_tag, audio_bytes});
  splice_writers::strip_leading_tag(content);
  EXPECT_EQ(content, audio_bytes);
  // A second strip finds no tag and must leave the audio as it is.
  splice_writers::strip_leading_tag(content);
  EXPECT_EQ(content, audio_bytes);
}

TEST(Id3v2LeadingTagTest, SkipsFooterAndStopsAtTheEnd) {
  Bytes audio_bytes = {0xFF, 0xFB, 1};
  Bytes body = frame24("TIT2", text_body(3, "x"));
  // The size counts the frame alone, although a ten-byte footer follows it. If the strip skipped
  // only header and body, the "3DI" bytes would be left in front of the audio.
  Bytes with_footer = cat({bytes("ID3"), {4, 0, 0x10}, synchsafe(static_cast<std::uint32_t>(body.size())),
                           body, bytes("3DI"), {4, 0, 0x10}, synchsafe(static_cast<std::uint32_t>(body.size()))});
  Bytes content = cat({with_footer, audio_bytes});
  splice_writers::strip_leading_tag(content);
  EXPECT_EQ(content, audio_bytes);

  // A header whose size runs past the content is no tag (the parse refuses
  // such a file): the writer takes none of the content for it.
  Bytes runaway = cat({bytes("ID3"), {4, 0, 0}, synchsafe(10000), {1, 2, 3}});
  Bytes kept = runaway;
  splice_writers::strip_leading_tag(runaway);
  EXPECT_EQ(runaway, kept);

  // A failed render leaves the content alone.
  GenericTag tag(TagFormat::ID3v2);
  tag.entries.push_back(text_entry(GenericKey::TitleKey, "t"));
  audio::WriteSettings settings;
  // The padding alone already reaches 2^28, so the render is refused whatever the frames take.
  settings.preferred_padding = 1u << 28;
  content = cat({with_footer, audio_bytes});
  Bytes before = content;
  EXPECT_FALSE(splice_writers::write_leading_tag(content, tag, settings));
  // The tag has to be rendered before the old one is cut out; in the other order a refused render
  // would already have cost the content its tag.
  EXPECT_EQ(content, before);
}

}  // namespace
