/*
 * Checks the 128-byte ID3v1 block in both directions: parsing it into a generic tag and writing a
 * tag back as a block at the end of some content. The expected blocks come from make_block, which
 * lays them out by fixed offsets without help from the writer, so an error shared by parser and
 * writer cannot cancel out. The genre table is compared with itself in both directions and, where
 * Python and mutagen are installed, with mutagen's list. Writing goes through
 * splice_writers::write_block, which changes the content in place.
 */
#include "splice_writers.h"
#include "audio/tags/id3v1.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using audio::GenericKey;
using audio::GenericTag;
using audio::TagFormat;
namespace id3v1 = audio::id3v1;

using Bytes = std::vector<std::uint8_t>;

// The raw contents of a block, used both as parser input and as the expected result of the writer.
// The defaults describe a block without any information.
struct Fields {
  std::string title{}, artist{}, album{}, year{}, comment{};
  int track = -1;  // -1: ID3v1.0 layout
  // 255 is outside the genre table and stands for no genre; 0 would mean Blues.
  std::uint8_t genre = 255;
};

// A block laid out by hand, independent of the writer.
Bytes make_block(const Fields& f) {
  Bytes block(128, 0);
  std::memcpy(block.data(), "TAG", 3);
  // Copies at most width bytes and adds no terminator. A shorter text leaves the zeros of the
  // fresh block behind it, and a full field has no NUL at all.
  auto put = [&](std::size_t at, const std::string& s, std::size_t width) {
    std::memcpy(block.data() + at, s.data(), std::min(s.size(), width));
  };
  put(3, f.title, 30);
  put(33, f.artist, 30);
  put(63, f.album, 30);
  put(93, f.year, 4);
  // A track takes the last two bytes of the 30-byte comment field: with one, the comment covers
  // bytes 97 to 124, byte 125 is zero and byte 126 holds the number.
  put(97, f.comment, f.track >= 0 ? 28 : 30);
  if (f.track >= 0) {
    block[125] = 0;
    block[126] = static_cast<std::uint8_t>(f.track);
  }
  block[127] = f.genre;
  return block;
}

// The first entry with the key decides. An entry that holds no text looks the same as a missing
// one.
std::optional<std::string> text_of(const GenericTag& tag, GenericKey key) {
  for (const auto& e : tag.entries) {
    if (e.key.is(key)) return e.text() ? std::optional(*e.text()) : std::nullopt;
  }
  return std::nullopt;
}

// Entries are pushed straight into the list, not through append_entry, so a test can also give the
// writer keys that ID3v1 has no field for.
GenericTag tag_with(std::initializer_list<std::pair<GenericKey, std::string>> entries) {
  GenericTag tag(TagFormat::ID3v1);
  for (const auto& [key, text] : entries) tag.entries.push_back({key, text, "XXX", {}});
  return tag;
}

TEST(Id3v1Parse, ReadsVersionOneAndOnePointOne) {
  struct Case {
    const char* name;
    Fields fields;
    // nullopt means that the parser must produce no entry for the key, not an empty one.
    std::optional<std::string> comment, track, genre;
  };
  // The layout is told by bytes 125 and 126. Thirty letters fill both, so the whole field is
  // comment; a zero followed by 7 is track 7; two zeros are no track. Genre 191 is the last in the
  // table, so 192 gives none.
  const Case cases[] = {
      {"v1.0: comment uses all 30 bytes",
       {"T", "A", "L", "1999", std::string(30, 'c'), -1, 17},
       std::string(30, 'c'), std::nullopt, "Rock"},
      {"v1.1: zero then track", {"T", "A", "L", "1999", "short", 7, 0}, "short", "7", "Blues"},
      {"v1.1 track 255", {"T", "", "", "", "", 255, 191}, std::nullopt, "255", "Psybient"},
      {"byte 126 zero is no track", {"T", "", "", "", "", 0, 255}, std::nullopt, std::nullopt,
       std::nullopt},
      {"unknown genre number gives no genre", {"T", "", "", "", "", -1, 192}, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tag = id3v1::parse_block(make_block(c.fields));
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->format, TagFormat::ID3v1);
    EXPECT_EQ(text_of(*tag, GenericKey::TitleKey), "T");
    EXPECT_EQ(text_of(*tag, GenericKey::CommentKey), c.comment);
    EXPECT_EQ(text_of(*tag, GenericKey::TrackNoKey), c.track);
    EXPECT_EQ(text_of(*tag, GenericKey::GenreKey), c.genre);
  }
}

TEST(Id3v1Parse, CutsAtNulTrimsTrailingBlanksAndDecodesLatin1) {
  Fields f;
  // The length is given because the text contains a NUL; without it the string would end after
  // "Ab" and the bytes behind it would not be tested.
  f.title = std::string("Ab\0junk", 7);
  f.artist = "  Lead  ";
  f.album = "Caf\xE9";  // Latin-1 e acute
  f.year = "20  ";
  Bytes block = make_block(f);
  // Fill the rest of the album field with blanks rather than NULs.
  std::memset(block.data() + 63 + 4, ' ', 26);
  auto tag = id3v1::parse_block(block);
  ASSERT_TRUE(tag);
  EXPECT_EQ(text_of(*tag, GenericKey::TitleKey), "Ab");
  // Blanks are trimmed at the end only; the two in front belong to the text.
  EXPECT_EQ(text_of(*tag, GenericKey::ArtistKey), "  Lead");
  EXPECT_EQ(text_of(*tag, GenericKey::AlbumKey), "Caf\xC3\xA9");
  EXPECT_EQ(text_of(*tag, GenericKey::YearKey), "20");
}

TEST(Id3v1Parse, EmptyFieldsYieldNoEntries) {
  auto tag = id3v1::parse_block(make_block(Fields{}));
  ASSERT_TRUE(tag);
  // The zeroed text fields, the missing track and genre 255 each leave no entry, yet the block
  // itself counts as a valid tag.
  EXPECT_TRUE(tag->entries.empty());
}

TEST(Id3v1Parse, RefusesBlocksWithoutMarkerOrTooShort) {
  Bytes block = make_block(Fields{"T"});
  block[0] = 'X';
  EXPECT_FALSE(id3v1::parse_block(block));
  Bytes shorter = make_block(Fields{"T"});
  // One byte short, with the "TAG" marker still in place, so it is the length that must be
  // refused.
  shorter.resize(127);
  EXPECT_FALSE(id3v1::parse_block(shorter));
}

TEST(Id3v1Genres, SpotChecksAndReverseLookup) {
  EXPECT_EQ(id3v1::genre_name(0), "Blues");
  EXPECT_EQ(id3v1::genre_name(17), "Rock");
  EXPECT_EQ(id3v1::genre_name(79), "Hard Rock");
  EXPECT_EQ(id3v1::genre_name(80), "Folk");
  EXPECT_EQ(id3v1::genre_name(191), "Psybient");
  EXPECT_FALSE(id3v1::genre_name(192));
  EXPECT_FALSE(id3v1::genre_name(255));
  // Each number must come back from its own name, which would fail if two genres had the same
  // spelling.
  for (unsigned n = 0; n < 192; ++n) {
    EXPECT_EQ(id3v1::genre_number(*id3v1::genre_name(n)), n) << n;
  }
  // The lookup ignores case but does not trim: a blank at the end makes the name unknown.
  EXPECT_EQ(id3v1::genre_number("rOcK"), 17);
  EXPECT_FALSE(id3v1::genre_number("Rock "));
  EXPECT_FALSE(id3v1::genre_number(""));
}

// Debian's mutagen carries the published list; it is an independent source
// to compare our spelling with.
TEST(Id3v1Genres, MatchesMutagenList) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no " << python;
  FILE* pipe = popen(
      "/usr/bin/python3 -c 'from mutagen._constants import GENRES\n"
      "for g in GENRES: print(g)' 2>/dev/null",
      "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  std::array<char, 256> line{};
  // fgets keeps the line break, which is removed before the comparison.
  while (fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string name(line.data());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  // The exit status tells a missing module from a wrong list. The script's error output is thrown
  // away, so a failed import shows just here, and the test is skipped instead of failing.
  int status = pclose(pipe);
  if (status != 0 || names.empty()) GTEST_SKIP() << "python3-mutagen is not installed";
  ASSERT_EQ(names.size(), 192u);
  for (unsigned n = 0; n < names.size(); ++n) {
    EXPECT_EQ(id3v1::genre_name(n), names[n]) << n;
  }
}

TEST(Id3v1Write, BlockLayoutFromEntries) {
  struct Case {
    const char* name;
    GenericTag tag;
    // Laid out by make_block and compared byte for byte, so the unused bytes must be zero too.
    Fields expected;
  };
  const std::string long40(40, 'x');
  // Some values are cut or converted on the way: "2023-05-01" keeps its first four characters, 40
  // letters become 30, or 28 beside a track, and the euro sign, which Latin-1 lacks, becomes '?'.
  // A track of 256 does not fit a byte, so the block keeps the layout without a track.
  Case cases[] = {
      {"v1.0 without track",
       tag_with({{GenericKey::TitleKey, "Song"},
                 {GenericKey::ArtistKey, "Band"},
                 {GenericKey::AlbumKey, "Record"},
                 {GenericKey::YearKey, "2023-05-01"},
                 {GenericKey::CommentKey, long40},
                 {GenericKey::GenreKey, "rock"}}),
       {"Song", "Band", "Record", "2023", std::string(30, 'x'), -1, 17}},
      {"v1.1 with track, comment cut to 28",
       tag_with({{GenericKey::TitleKey, long40},
                 {GenericKey::TrackNoKey, "12"},
                 {GenericKey::CommentKey, long40}}),
       {std::string(30, 'x'), "", "", "", std::string(28, 'x'), 12, 255}},
      {"year from the date when there is no year; unknown genre",
       tag_with({{GenericKey::DateKey, "1987-02-03"}, {GenericKey::GenreKey, "Vaporwave"}}),
       {"", "", "", "1987", "", -1, 255}},
      {"track out of range or not a number is left out",
       tag_with({{GenericKey::TitleKey, "t"}, {GenericKey::TrackNoKey, "256"}}),
       {"t", "", "", "", "", -1, 255}},
      {"track 3/12 is not a number",
       tag_with({{GenericKey::TitleKey, "t"}, {GenericKey::TrackNoKey, "3/12"}}),
       {"t", "", "", "", "", -1, 255}},
      {"first entry of a key wins; Latin-1 with ? for the rest",
       tag_with({{GenericKey::ArtistKey, "Caf\xC3\xA9 \xE2\x82\xAC"},
                 {GenericKey::ArtistKey, "Second"}}),
       {"", "Caf\xE9 ?", "", "", "", -1, 255}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three bytes in front show that the block is appended and that the content before it
    // stays as it is.
    Bytes content = {1, 2, 3};
    ASSERT_TRUE(splice_writers::write_block(content, c.tag));
    ASSERT_EQ(content.size(), 3u + 128u);
    Bytes expected = {1, 2, 3};
    Bytes block = make_block(c.expected);
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(content, expected);
  }
}

TEST(Id3v1Write, OverwritesAnExistingBlockInPlace) {
  Bytes content(500, 0xAA);
  Bytes old = make_block(Fields{"Old", "Artist", "", "", "", 3, 0});
  content.insert(content.end(), old.begin(), old.end());
  ASSERT_TRUE(splice_writers::write_block(content, tag_with({{GenericKey::TitleKey, "New"}})));
  // 500 + 128: the old block was replaced, not followed by a second one.
  ASSERT_EQ(content.size(), 628u);
  EXPECT_TRUE(std::all_of(content.begin(), content.begin() + 500, [](auto b) { return b == 0xAA; }));
  auto tag = id3v1::parse_block(std::span(content).last(128));
  ASSERT_TRUE(tag);
  EXPECT_EQ(text_of(*tag, GenericKey::TitleKey), "New");
  // The new block is built from the new tag alone, so artist and track of the old one do not
  // survive.
  EXPECT_FALSE(text_of(*tag, GenericKey::ArtistKey));
  EXPECT_FALSE(text_of(*tag, GenericKey::TrackNoKey));
}

TEST(Id3v1Write, TagWithoutFieldsRemovesOrLeavesAlone) {
  // Entries that yield no field: an empty title, an unknown genre, track 0,
  // keys that ID3v1 has no field for.
  GenericTag nothing = tag_with({{GenericKey::TitleKey, ""},
                                 {GenericKey::GenreKey, "Not a genre"},
                                 {GenericKey::TrackNoKey, "0"},
                                 {GenericKey::ArtistsKey, "A"}});
  nothing.entries.push_back({audio::TagKey(std::string("TCOM")), std::string("x"), "XXX", {}});

  Bytes with_block(300, 7);
  Bytes old = make_block(Fields{"Old"});
  with_block.insert(with_block.end(), old.begin(), old.end());
  // With no field to write, the old block is cut off and the content is back at 300 bytes, instead
  // of ending in an empty block.
  ASSERT_TRUE(splice_writers::write_block(with_block, nothing));
  EXPECT_EQ(with_block, Bytes(300, 7));

  Bytes without(300, 7);
  ASSERT_TRUE(splice_writers::write_block(without, nothing));
  EXPECT_EQ(without, Bytes(300, 7));

  Bytes tiny = {'T', 'A', 'G'};  // too short to be a block: appended after
  ASSERT_TRUE(splice_writers::write_block(tiny, tag_with({{GenericKey::GenreKey, "Blues"}})));
  ASSERT_EQ(tiny.size(), 131u);
  // The block starts at 3, so its genre byte 127 is at 130. Blues is number 0, which still counts
  // as a field and gets a block written.
  EXPECT_EQ(tiny[130], 0);
}

// Entries are compared by position, so the tag lists them in the order in which the parser
// produces them: title, artist, album, year, comment, track, genre.
TEST(Id3v1Write, RoundTripsThroughTheParser) {
  GenericTag tag = tag_with({{GenericKey::TitleKey, "Title"},
                             {GenericKey::ArtistKey, "Artist"},
                             {GenericKey::AlbumKey, "Album"},
                             {GenericKey::YearKey, "2001"},
                             {GenericKey::CommentKey, "Comment"},
                             {GenericKey::TrackNoKey, "9"},
                             {GenericKey::GenreKey, "Psybient"}});
  // Starting from empty content, the result is exactly one block, which can go to the parser as it
  // is.
  Bytes content;
  ASSERT_TRUE(splice_writers::write_block(content, tag));
  auto back = id3v1::parse_block(content);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), tag.entries.size());
  for (std::size_t i = 0; i < tag.entries.size(); ++i) {
    EXPECT_EQ(back->entries[i].key, tag.entries[i].key) << i;
    EXPECT_EQ(back->entries[i].value, tag.entries[i].value) << i;
  }
}

TEST(Id3v1Read, TrailingBlockOfASource) {
  Bytes content(64, 0);
  Bytes block = make_block(Fields{"Here"});
  content.insert(content.end(), block.begin(), block.end());
  audio::MemorySource source(content);
  auto tag = id3v1::read_trailing_block(source);
  ASSERT_TRUE(tag);
  // The outer result stands for the read, the inner one for whether a block was found.
  ASSERT_TRUE(*tag);
  EXPECT_EQ(text_of(**tag, GenericKey::TitleKey), "Here");

  // Shorter than a block: that counts as having no tag and is not reported as an error.
  Bytes small(100, 0);
  audio::MemorySource short_source(small);
  auto none = id3v1::read_trailing_block(short_source);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
