/*
 * Checks the conversion between a format-neutral GenericTag and the AudioTags record, in memory
 * and in both directions. Small builders make entries, tags and pictures; the reading tests pass
 * them to audio_tags_from_tag or to the single-field readers, and the writing tests run
 * apply_audio_tags over a prepared tag and look at what is left. The listing helper flattens a tag
 * into lines, so one comparison covers values, order and leftovers. Two rules recur: an absent
 * field is not the same as an empty one, and front covers go ahead of other pictures. No test
 * depends on another, and the byte constants are the only data they share.
 */
#include "util/tag_conversion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using audio::GenericKey;
using audio::GenericTag;
using audio::PictureMime;
using audio::TagEntry;
using audio::TagFormat;
using audio::TagPicture;
using tags::ApiAudioImageType;
using tags::AudioTags;
using tags::Image;
using Kind = audio::PictureMime::Kind;
using Bytes = std::vector<std::uint8_t>;

// Language "XXX" and an empty description are also what apply_audio_tags is expected to put on the
// entries it writes, so built and written entries look alike.
TagEntry text(GenericKey key, std::string value) {
  return TagEntry{.key = key, .value = std::move(value), .language = "XXX", .description = {}};
}
// The value holds bytes where text() holds a string, so text() on the entry yields nothing. The
// readers must cope with such an entry under a key that normally carries text.
TagEntry binary(GenericKey key) {
  return TagEntry{.key = key, .value = Bytes{1, 2, 3}, .language = "XXX", .description = {}};
}
TagEntry free_text(std::string name, std::string value) {
  return TagEntry{.key = audio::TagKey(std::move(name)), .value = std::move(value), .language = "XXX",
                  .description = {}};
}

// The default format matters to the writing tests: with VorbisComment a year lands under both the
// Year and the Date key. A test that depends on another format has to name it.
GenericTag tag_of(std::vector<TagEntry> entries, TagFormat format = TagFormat::VorbisComment) {
  GenericTag tag(format);
  tag.entries = std::move(entries);
  return tag;
}

// Leaving out mime or description stores nullopt, which the conversions keep apart from an empty
// string.
TagPicture picture(audio::PictureRole role, Bytes data, std::optional<PictureMime> mime = std::nullopt,
                   std::optional<std::string> description = std::nullopt) {
  return TagPicture{.role = role, .mime = std::move(mime), .description = std::move(description),
                    .data = std::move(data)};
}

PictureMime mime_of(Kind kind, std::string other = {}) { return PictureMime{.kind = kind, .other = std::move(other)}; }

// The entries as "key=text" lines, so that order and values compare at once.
std::vector<std::string> listing(const GenericTag& tag) {
  // Indexed by the numeric value of GenericKey, so the names must stay in the order of that enum.
  // A key added or moved there needs the same change here, or the listings name the wrong field or
  // read past the end.
  static constexpr const char* kNames[] = {
      "Title", "Artist", "Artists", "Album", "AlbumArtists", "Year", "Date",
      "Genre", "TrackNo", "TrackOf", "DiscNo", "DiscOf", "Comment",
  };
  std::vector<std::string> out;
  for (const TagEntry& e : tag.entries) {
    // The "free:" prefix keeps a free key apart from a generic one of the same name: a free
    // "Title" prints as "free:Title=...", not "Title=...".
    std::string key = e.key.is_generic() ? kNames[static_cast<int>(std::get<GenericKey>(e.key.value))]
                                         : "free:" + *e.key.free_name();
    out.push_back(key + "=" + (e.text() ? *e.text() : std::string("<bytes>")));
  }
  return out;
}

// These arrays hold just enough leading bytes for a type to be recognised, or not, when a cover is
// written; they are not complete images.
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const Bytes kWebp = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'};
const Bytes kUnknown = {'n', 'o', ' ', 's', 'i', 'g', 'n'};

// ----- Reading direction -----

TEST(RecordFromTag, EmptyTagHasEmptyArtistListsAndNothingElse) {
  // The whole record is compared, so a field that starts to get a default value fails here too.
  // The two artist lists are present but empty, while the other fields stay as a fresh AudioTags
  // leaves them.
  const AudioTags record = tags::audio_tags_from_tag(GenericTag(TagFormat::ID3v2));
  AudioTags expected;
  expected.artists = std::vector<std::string>{};
  expected.album_artists = std::vector<std::string>{};
  EXPECT_EQ(record, expected);
}

// Artists are read from ArtistsKey alone. A tag that has only ArtistKey gives a list that is
// present and empty, not {"Solo"}.
TEST(RecordFromTag, SingleArtistFieldIsNotRead) {
  const AudioTags record = tags::audio_tags_from_tag(tag_of({text(GenericKey::ArtistKey, "Solo")}));
  ASSERT_TRUE(record.artists.has_value());
  EXPECT_TRUE(record.artists->empty());
}

TEST(RecordFromTag, FillsEveryFieldFromItsKey) {
  // Some entries are here to be passed over: the free COMPOSER key has no effect on the checked
  // fields and the second comment loses to the first. DiscOfKey is left out so that half a
  // position is covered as well.
  GenericTag tag = tag_of({
      free_text("COMPOSER", "Someone"),
      text(GenericKey::TitleKey, "Song"),
      text(GenericKey::ArtistsKey, "A, B"),
      text(GenericKey::AlbumKey, "Record"),
      text(GenericKey::AlbumArtistsKey, "Band"),
      text(GenericKey::DateKey, "2001-02-03"),
      text(GenericKey::GenreKey, "Rock"),
      text(GenericKey::TrackNoKey, "3"),
      text(GenericKey::TrackOfKey, "12"),
      text(GenericKey::DiscNoKey, "1"),
      text(GenericKey::CommentKey, "Nice"),
      text(GenericKey::CommentKey, "Second comment"),
  });
  const AudioTags record = tags::audio_tags_from_tag(tag);
  EXPECT_EQ(record.title, "Song");
  EXPECT_EQ(record.artists, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(record.album, "Record");
  EXPECT_EQ(record.album_artists, (std::vector<std::string>{"Band"}));
  EXPECT_EQ(record.year, 2001u);
  EXPECT_EQ(record.genre, "Rock");
  EXPECT_EQ(record.track, (tags::Position{3u, 12u}));
  EXPECT_EQ(record.disc, (tags::Position{1u, std::nullopt}));
  EXPECT_EQ(record.comment, "Nice");
  // Without pictures both image fields are absent. In particular all_images is not an empty list,
  // which on writing would mean "remove every picture".
  EXPECT_FALSE(record.image.has_value());
  EXPECT_FALSE(record.all_images.has_value());
}

// The label in what is for the reader of the table only. Test names are built from the row index,
// since GoogleTest does not accept blanks in a parameter name.
struct SplitCase {
  const char* what;
  std::vector<TagEntry> entries;
  std::vector<std::string> expected;
};

class SplitValues : public testing::TestWithParam<SplitCase> {};

// Pieces from several entries run on in entry order, and empty pieces are kept: "a,,b" gives "a",
// "", "b", and " , " gives two empty strings. An entry that is not text counts as one empty piece
// instead of being skipped.
TEST_P(SplitValues, SplitsAtCommasAndTrimsWhiteSpace) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(tags::split_values(tag_of(c.entries), GenericKey::ArtistsKey), c.expected);
}

constexpr GenericKey kArtists = GenericKey::ArtistsKey;

// Trimming has to work on whole code points of the Unicode White_Space set, at both ends of a
// piece and not inside it. The last row ends in 0xC3, a lead byte with nothing after it; scanning
// back from the end must neither drop such bytes nor fail on them.
INSTANTIATE_TEST_SUITE_P(
    Pieces, SplitValues,
    testing::Values(
        SplitCase{"none", {text(GenericKey::ArtistKey, "A")}, {}},
        SplitCase{"several entries", {text(kArtists, "A, B"), text(kArtists, "C")}, {"A", "B", "C"}},
        SplitCase{"empty piece in the middle", {text(kArtists, "a,,b")}, {"a", "", "b"}},
        SplitCase{"trailing comma", {text(kArtists, "a,")}, {"a", ""}},
        SplitCase{"empty text", {text(kArtists, "")}, {""}},
        SplitCase{"comma between blanks", {text(kArtists, " , ")}, {"", ""}},
        SplitCase{"value that is not text", {binary(kArtists), text(kArtists, "X")}, {"", "X"}},
        SplitCase{"inner blanks stay", {text(kArtists, "  Mary  Lou \t")}, {"Mary  Lou"}},
        SplitCase{"unicode white space",
                  {text(kArtists, "\u00A0A\u3000,\u2028B\u205F,\u1680C\u0085,\u2000\u200AD\u202F\u2029")},
                  {"A", "B", "C", "D"}},
        SplitCase{"ascii controls that are white space", {text(kArtists, "\v\fA\r\n")}, {"A"}},
        // U+200B and U+180E are not White_Space, and U+00E0 ends in the byte
        // that U+00A0 ends in; none of them is trimmed.
        SplitCase{"look-alikes are kept",
                  {text(kArtists, "\u200BA\u200B,\u180EB, \u00E0 ")},
                  {"\u200BA\u200B", "\u180EB", "\u00E0"}},
        SplitCase{"malformed utf-8 kept", {text(kArtists, " \xFF\xC3 ")}, {"\xFF\xC3"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return "case" + std::to_string(info.index); });

TEST(RecordFromTag, FirstTextEntryIsTakenAsIs) {
  // The first entry with the key decides. When it holds bytes the answer is nullopt, even though a
  // usable text follows.
  EXPECT_EQ(tags::first_text_entry(tag_of({binary(GenericKey::TitleKey), text(GenericKey::TitleKey, "X")}),
                                   GenericKey::TitleKey),
            std::nullopt);
  // No trimming takes place here, in contrast to split_values.
  EXPECT_EQ(tags::first_text_entry(tag_of({text(GenericKey::TitleKey, "  X  ")}), GenericKey::TitleKey), "  X  ");
  // An empty text is a value that was found, so the search does not go on to "Y".
  EXPECT_EQ(tags::first_text_entry(tag_of({text(GenericKey::TitleKey, ""), text(GenericKey::TitleKey, "Y")}),
                                   GenericKey::TitleKey),
            "");
  EXPECT_EQ(tags::first_text_entry(tag_of({text(GenericKey::AlbumKey, "A")}), GenericKey::TitleKey), std::nullopt);
}

// A row with nullopt stands for a text that must be refused as a whole, not read up to the first
// bad character: "3/12" does not give 3.
struct NumberCase {
  const char* text;
  std::optional<std::uint32_t> expected;
};

// Leading zeros and a single plus sign are accepted. 4294967295 is the largest 32-bit value; one
// more must be refused, not wrapped to 0, and the row of twenty nines does not fit 64 bits either.
// The zero-padded maximum shows that the limit is on the value and not on the number of digits.
TEST(RecordFromTagNumbers, ParsesOnlyPlainUnsignedDecimals) {
  const NumberCase cases[] = {
      {"7", 7u},          {"007", 7u},         {"+7", 7u},          {"0", 0u},
      {"4294967295", 4294967295u},             {"00004294967295", 4294967295u},
      {"4294967296", std::nullopt},            {"99999999999999999999", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {" 7", std::nullopt},
      {"7 ", std::nullopt}, {"3/12", std::nullopt}, {"++7", std::nullopt}, {"0x1", std::nullopt},
      {"\u0667", std::nullopt},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(tags::entry_as_number(tag_of({text(GenericKey::TrackNoKey, c.text)}), GenericKey::TrackNoKey),
              c.expected)
        << '"' << c.text << '"';
  }
}

// A first entry that is unreadable or not text ends the search: the "2" behind "x" is not used as
// a fallback.
TEST(RecordFromTagNumbers, OnlyTheFirstEntryCounts) {
  EXPECT_EQ(tags::entry_as_number(tag_of({text(GenericKey::DiscNoKey, "x"), text(GenericKey::DiscNoKey, "2")}),
                                  GenericKey::DiscNoKey),
            std::nullopt);
  EXPECT_EQ(tags::entry_as_number(tag_of({binary(GenericKey::DiscNoKey)}), GenericKey::DiscNoKey), std::nullopt);
}

TEST(RecordFromTagNumbers, PositionHalvesAreIndependent) {
  // One readable half is enough for a position to exist, with the other half left empty. When
  // neither half can be read the whole position is absent, not a Position with two empty halves.
  EXPECT_EQ(tags::audio_tags_from_tag(tag_of({text(GenericKey::TrackOfKey, "12")})).track,
            (tags::Position{std::nullopt, 12u}));
  EXPECT_EQ(tags::audio_tags_from_tag(tag_of({})).track, std::nullopt);
  // A number that does not parse is as good as none.
  EXPECT_EQ(tags::audio_tags_from_tag(tag_of({text(GenericKey::TrackNoKey, "3/12")})).track, std::nullopt);
  // The total stands before the number here, so the halves must be found by key and not by their
  // place in the tag.
  EXPECT_EQ(tags::audio_tags_from_tag(tag_of({text(GenericKey::DiscOfKey, "2"), text(GenericKey::DiscNoKey, "1")}))
                .disc,
            (tags::Position{1u, 2u}));
}

struct YearCase {
  const char* what;
  std::vector<TagEntry> entries;
  std::optional<std::uint32_t> expected;
};

// After leading white space the text must start with four ASCII digits, and what follows them is
// ignored: "20231" gives 2023, while "199x" fails at its fourth character. A Year entry that is
// text settles the result even if it cannot be read, as "abcd" shows; Date is consulted when there
// is no Year text, which includes a Year entry holding bytes.
TEST(RecordFromTagYear, ReadsFourLeadingDigits) {
  // Builds the common case of a tag with a single Date entry; rows that mix keys spell out their
  // entries.
  const auto date = [](const char* s) { return std::vector<TagEntry>{text(GenericKey::DateKey, s)}; };
  const YearCase cases[] = {
      {"plain", date("2023"), 2023u},
      {"full date", date("2023-05-01"), 2023u},
      {"after blanks", date("  1999"), 1999u},
      {"after unicode white space", date("\u3000\u00A01987"), 1987u},
      {"five digits", date("20231"), 2023u},
      {"zeros", date("0000"), 0u},
      {"two digits", date("99"), std::nullopt},
      {"apostrophe", date("'99"), std::nullopt},
      {"empty", date(""), std::nullopt},
      {"digit then letter", date("199x"), std::nullopt},
      {"full-width digits", date("\uFF12\uFF10\uFF12\uFF13"), std::nullopt},
      {"year key wins even when unreadable", {text(GenericKey::YearKey, "abcd"), text(GenericKey::DateKey, "2020")},
       std::nullopt},
      {"year key before date key", {text(GenericKey::DateKey, "1999"), text(GenericKey::YearKey, "2001")}, 2001u},
      {"date with time", date("2020-01-02T10:00"), 2020u},
      {"year key not text", {binary(GenericKey::YearKey), text(GenericKey::DateKey, "1987")}, 1987u},
      {"first date entry only", {text(GenericKey::DateKey, "n/a"), text(GenericKey::DateKey, "1987")}, std::nullopt},
      {"neither key", {text(GenericKey::TitleKey, "2000")}, std::nullopt},
  };
  for (const YearCase& c : cases) EXPECT_EQ(tags::tag_year(tag_of(c.entries)), c.expected) << c.what;
}

// Role 3 is the front cover. The stored order 1, A, 4, B must come out as A, B, 1, 4: front covers
// move ahead and both groups keep their own order.
TEST(RecordFromTag, FrontCoversComeFirstAndTheFirstIsTheImage) {
  GenericTag tag(TagFormat::ID3v2);
  tag.pictures = {
      picture(0, {1}),
      picture(3, {'A'}, mime_of(Kind::PNG), "front A"),
      picture(4, {4}, mime_of(Kind::Other, "image/webp"), ""),
      picture(3, {'B'}),
  };
  const AudioTags record = tags::audio_tags_from_tag(tag);
  ASSERT_TRUE(record.all_images.has_value());
  const std::vector<Image>& all = *record.all_images;
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (Image{{'A'}, ApiAudioImageType::CoverFront, "image/png", "front A"}));
  EXPECT_EQ(all[1], (Image{{'B'}, ApiAudioImageType::CoverFront, std::nullopt, std::nullopt}));
  EXPECT_EQ(all[2], (Image{{1}, ApiAudioImageType::Other, std::nullopt, std::nullopt}));
  // The empty description stays an empty string, whereas pictures built without one give nullopt.
  // The text of a type outside the known kinds passes through unchanged.
  EXPECT_EQ(all[3], (Image{{4}, ApiAudioImageType::CoverBack, "image/webp", ""}));
  ASSERT_TRUE(record.image.has_value());
  EXPECT_EQ(*record.image, all[0]);
}

// Handing the tag over as an rvalue must not change the result. The front covers sit behind two
// other pictures, so the reordering is also exercised when the tag is given away.
TEST(RecordFromTag, ATagGivenAwayYieldsTheSameRecordAndCover) {
  const std::vector<TagPicture> pictures = {
      picture(0, {1}),
      picture(4, {4}, mime_of(Kind::Other, "image/webp"), ""),
      picture(3, {'A'}, mime_of(Kind::PNG), "front A"),
      picture(3, {'B'}),
  };
  GenericTag tag = tag_of({text(GenericKey::TitleKey, "T"), text(GenericKey::ArtistsKey, "a, b")});
  tag.pictures = pictures;
  const AudioTags kept = tags::audio_tags_from_tag(tag);

  // Each call works on its own copy, so whatever it does to the tag cannot disturb the next check.
  GenericTag given = tag;
  EXPECT_EQ(tags::audio_tags_from_tag(std::move(given)), kept);

  // take_front_cover must pick the same picture that the record reports as its image: here the
  // bytes of 'A', the first of the two front covers.
  GenericTag covered = tag;
  EXPECT_EQ(tags::take_front_cover(covered), kept.image->data);

  // With no front cover the result is nullopt; another picture is not taken in its place.
  GenericTag back(TagFormat::ID3v2);
  back.pictures = {picture(4, {9}), picture(0, {8})};
  EXPECT_EQ(tags::take_front_cover(back), std::nullopt);
}

// A back cover still shows up in all_images but is not promoted to image, so the two fields can
// differ in whether they are present.
TEST(RecordFromTag, NoFrontCoverMeansNoImage) {
  GenericTag back(TagFormat::VorbisComment);
  back.pictures = {picture(4, {9})};
  const AudioTags record = tags::audio_tags_from_tag(back);
  EXPECT_FALSE(record.image.has_value());
  ASSERT_TRUE(record.all_images.has_value());
  ASSERT_EQ(record.all_images->size(), 1u);
  EXPECT_EQ(record.all_images->front().pic_type, ApiAudioImageType::CoverBack);
}

// Roles from 1 to 20 name a kind of picture, and the type is one step lower in the enum. Role 0
// and numbers past 20, such as 21 and 255, fall back to Other.
TEST(PictureKinds, RolesMapToImageTypes) {
  struct Case {
    audio::PictureRole role;
    ApiAudioImageType type;
  };
  const Case cases[] = {
      {0, ApiAudioImageType::Other},         {1, ApiAudioImageType::Icon},
      {2, ApiAudioImageType::OtherIcon},     {3, ApiAudioImageType::CoverFront},
      {4, ApiAudioImageType::CoverBack},     {8, ApiAudioImageType::Artist},
      {17, ApiAudioImageType::BrightFish},   {20, ApiAudioImageType::PublisherLogo},
      {21, ApiAudioImageType::Other},        {255, ApiAudioImageType::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(tags::image_type_from_role(c.role), c.type) << int{c.role};
}

// Walks the name table and casts each index to the enum, which relies on the enum counting up from
// 0 in table order. A type at index i has role i + 1, so CoverFront at 2 gives 3; Other is the
// exception with role 0.
TEST(PictureKinds, EveryImageTypeSurvivesTheRoundTrip) {
  for (std::size_t i = 0; i < tags::kImageTypeNames.size(); ++i) {
    const auto type = static_cast<ApiAudioImageType>(i);
    const audio::PictureRole role = tags::role_from_image_type(type);
    EXPECT_EQ(role, type == ApiAudioImageType::Other ? 0 : i + 1) << tags::image_type_name(type);
    EXPECT_EQ(tags::image_type_from_role(role), type) << tags::image_type_name(type);
  }
}

// An unknown kind with an empty text yields "", and only a missing type yields nullopt. Merging
// the two would lose the difference on a read.
TEST(PictureKinds, MimeTexts) {
  EXPECT_EQ(tags::mime_text(mime_of(Kind::PNG)), "image/png");
  EXPECT_EQ(tags::mime_text(mime_of(Kind::JPEG)), "image/jpeg");
  EXPECT_EQ(tags::mime_text(mime_of(Kind::TIFF)), "image/tiff");
  EXPECT_EQ(tags::mime_text(mime_of(Kind::BMP)), "image/bmp");
  EXPECT_EQ(tags::mime_text(mime_of(Kind::GIF)), "image/gif");
  EXPECT_EQ(tags::mime_text(mime_of(Kind::Other, "image/webp")), "image/webp");
  EXPECT_EQ(tags::mime_text(mime_of(Kind::Other, "")), "");
  EXPECT_EQ(tags::mime_text(std::nullopt), std::nullopt);
}

// Case is ignored for matching only: an unknown type keeps its spelling, so "Image/WebP" is stored
// as given. "image/jpg" is taken as JPEG too. Nothing is trimmed, so "image/jpeg " with its
// trailing blank is not recognised as JPEG.
TEST(PictureKinds, ParsesMimeTextsIgnoringAsciiCase) {
  struct Case {
    const char* text;
    PictureMime expected;
  };
  const Case cases[] = {
      {"image/png", mime_of(Kind::PNG)},    {"IMAGE/PNG", mime_of(Kind::PNG)},
      {"image/jpeg", mime_of(Kind::JPEG)},  {"image/JPG", mime_of(Kind::JPEG)},
      {"image/tiff", mime_of(Kind::TIFF)},  {"Image/Bmp", mime_of(Kind::BMP)},
      {"image/gif", mime_of(Kind::GIF)},    {"image/webp", mime_of(Kind::Other, "image/webp")},
      {"Image/WebP", mime_of(Kind::Other, "Image/WebP")},
      {"image/jpeg ", mime_of(Kind::Other, "image/jpeg ")},
      {"", mime_of(Kind::Other, "")},
  };
  for (const Case& c : cases) EXPECT_EQ(tags::parse_picture_mime(c.text), c.expected) << '"' << c.text << '"';
}

// The sort must be stable. From a, b, c, d, e with b and d as front covers comes "bdace"; an
// unstable sort could swap equal elements and change which cover becomes the image.
TEST(PictureKinds, SortKeepsOrderWithinEachGroup) {
  std::vector<Image> images = {
      {{'a'}, ApiAudioImageType::Other, {}, {}},
      {{'b'}, ApiAudioImageType::CoverFront, {}, {}},
      {{'c'}, ApiAudioImageType::CoverBack, {}, {}},
      {{'d'}, ApiAudioImageType::CoverFront, {}, {}},
      {{'e'}, ApiAudioImageType::Icon, {}, {}},
  };
  tags::sort_cover_front_first(images);
  std::string order;
  for (const Image& image : images) order += static_cast<char>(image.data[0]);
  EXPECT_EQ(order, "bdace");
}

// ----- Writing direction -----

TEST(TagFromRecord, JoinValues) {
  // The separator is a comma and a blank, and split_values trims that blank away again on reading.
  // Empty names keep their place, so {"", "x"} becomes ", x".
  EXPECT_EQ(tags::join_values({"A"}), "A");
  EXPECT_EQ(tags::join_values({"A", "B", "C"}), "A, B, C");
  EXPECT_EQ(tags::join_values({"", "x"}), ", x");
}

// Absent fields mean "leave alone", for entries as well as for pictures, so a record can carry a
// change to a single field.
TEST(TagFromRecord, EmptyRecordChangesNothing) {
  GenericTag tag = tag_of({text(GenericKey::TitleKey, "T"), free_text("MOOD", "calm")});
  tag.pictures = {picture(3, {1}), picture(4, {2})};
  tags::apply_audio_tags(AudioTags{}, tag);
  EXPECT_EQ(listing(tag), (std::vector<std::string>{"Title=T", "free:MOOD=calm"}));
  ASSERT_EQ(tag.pictures.size(), 2u);
  EXPECT_EQ(tag.pictures[0].data, Bytes{1});
  EXPECT_EQ(tag.pictures[1].data, Bytes{2});
}

// An empty string is a value to write, not a request to delete. Both old titles go and exactly one
// empty title takes their place.
TEST(TagFromRecord, EmptyTitleReplacesEveryTitle) {
  GenericTag tag = tag_of({text(GenericKey::TitleKey, "One"), text(GenericKey::TitleKey, "Two")});
  AudioTags record;
  record.title = "";
  tags::apply_audio_tags(record, tag);
  EXPECT_EQ(listing(tag), (std::vector<std::string>{"Title="}));
}

// A list of artists fills two keys: Artist gets the first name and Artists all of them joined.
// Album artists have only the joined form. Old entries under all three keys are replaced.
TEST(TagFromRecord, ArtistListsWriteFirstNameAndJoinedNames) {
  GenericTag tag = tag_of({text(GenericKey::ArtistsKey, "Old1"), text(GenericKey::ArtistKey, "Old"),
                           text(GenericKey::AlbumArtistsKey, "OldBand")});
  AudioTags record;
  record.artists = std::vector<std::string>{"A", "B", "C"};
  record.album_artists = std::vector<std::string>{"X", "Y"};
  tags::apply_audio_tags(record, tag);
  EXPECT_EQ(listing(tag), (std::vector<std::string>{"Artist=A", "Artists=A, B, C", "AlbumArtists=X, Y"}));
  for (const TagEntry& e : tag.entries) {
    EXPECT_EQ(e.language, "XXX");
    EXPECT_EQ(e.description, "");
  }
}

// An empty list acts like an absent one here. Since reading a tag without artists yields empty
// lists, writing such a record back does not touch the artist entries. Pictures differ: an empty
// all_images does remove them.
TEST(TagFromRecord, EmptyArtistListsAreAbsent) {
  GenericTag tag = tag_of({text(GenericKey::ArtistsKey, "Kept"), text(GenericKey::AlbumArtistsKey, "Band")});
  AudioTags record;
  record.artists = std::vector<std::string>{};
  record.album_artists = std::vector<std::string>{};
  tags::apply_audio_tags(record, tag);
  EXPECT_EQ(listing(tag), (std::vector<std::string>{"Artists=Kept", "AlbumArtists=Band"}));
}

// Setting a field removes the old entries of its key and appends the new one at the end. Title and
// Album therefore move behind Artist and Date, which the record does not mention.
TEST(TagFromRecord, UntouchedEntriesStayInFrontInTheirOrder) {
  GenericTag tag = tag_of({text(GenericKey::TitleKey, "t"), text(GenericKey::ArtistKey, "ar"),
                           text(GenericKey::AlbumKey, "al"), text(GenericKey::DateKey, "1990")});
  AudioTags record;
  record.title = "T";
  record.album = "AL";
  tags::apply_audio_tags(record, tag);
  EXPECT_EQ(listing(tag), (std::vector<std::string>{"Artist=ar", "Date=1990", "Title=T", "Album=AL"}));
}

// The record is filled in reverse to show that the order of the new entries comes from
// apply_audio_tags and not from the assignments. Zero counts as a value for the year and the track
// total, and the largest 32-bit number is written in full.
TEST(TagFromRecord, FullRecordSetsEntriesInStepOrder) {
  GenericTag tag = tag_of({text(GenericKey::CommentKey, "old"), free_text("MOOD", "calm"),
                           text(GenericKey::TitleKey, "old")});
  AudioTags record;
  record.comment = "c";
  record.disc = tags::Position{1u, 2u};
  record.album_artists = std::vector<std::string>{"Band"};
  record.track = tags::Position{4294967295u, 0u};
  record.genre = "Jazz";
  record.year = 0;
  record.album = "Al";
  record.artists = std::vector<std::string>{"A"};
  record.title = "Ti";
  tags::apply_audio_tags(record, tag);
  EXPECT_EQ(listing(tag), (std::vector<std::string>{
                              "free:MOOD=calm", "Title=Ti", "Artist=A", "Artists=A", "Album=Al", "Year=0",
                              "Date=0", "Genre=Jazz", "TrackNo=4294967295", "TrackOf=0", "DiscNo=1",
                              "DiscOf=2", "AlbumArtists=Band", "Comment=c"}));
}

TEST(TagFromRecord, YearLandsWhereTheFormatHasAField) {
  struct Case {
    TagFormat format;
    std::vector<std::string> expected;
  };
  // ID3v2 and MP4 get the year under Date only, APE under Year only, and VorbisComment under both,
  // with Year first.
  const Case cases[] = {
      {TagFormat::ID3v2, {"Date=2023"}},
      {TagFormat::MP4ItemList, {"Date=2023"}},
      {TagFormat::APE, {"Year=2023"}},
      {TagFormat::VorbisComment, {"Year=2023", "Date=2023"}},
  };
  for (const Case& c : cases) {
    // Entries of either key go, whether or not the format could hold them.
    GenericTag tag = tag_of({text(GenericKey::DateKey, "1999"), text(GenericKey::YearKey, "1998")}, c.format);
    AudioTags record;
    record.year = 2023;
    tags::apply_audio_tags(record, tag);
    EXPECT_EQ(listing(tag), c.expected) << static_cast<int>(c.format);
  }
}

// A half that is not given leaves its entry alone. Track {3, none} replaces TrackNo and keeps
// TrackOf=10, and a Position with both halves empty changes nothing for the disc.
TEST(TagFromRecord, PositionHalvesAreIndependent) {
  GenericTag tag = tag_of({text(GenericKey::TrackOfKey, "10"), text(GenericKey::TrackNoKey, "1"),
                           text(GenericKey::DiscNoKey, "1"), text(GenericKey::DiscOfKey, "2")});
  AudioTags record;
  record.track = tags::Position{3u, std::nullopt};
  record.disc = tags::Position{};
  tags::apply_audio_tags(record, tag);
  EXPECT_EQ(listing(tag), (std::vector<std::string>{"TrackOf=10", "DiscNo=1", "DiscOf=2", "TrackNo=3"}));

  // Goes on with the tag as the first call left it: TrackOf=10 is removed and 12 appended, so it
  // now stands behind TrackNo=3.
  AudioTags total_only;
  total_only.track = tags::Position{std::nullopt, 12u};
  tags::apply_audio_tags(total_only, tag);
  EXPECT_EQ(listing(tag), (std::vector<std::string>{"DiscNo=1", "DiscOf=2", "TrackNo=3", "TrackOf=12"}));
}

// ----- Pictures -----

Image image(Bytes data, ApiAudioImageType type, std::optional<std::string> mime = std::nullopt,
            std::optional<std::string> description = std::nullopt) {
  return Image{std::move(data), type, std::move(mime), std::move(description)};
}

// A list that is present but empty clears the pictures, while an absent one keeps them, as
// EmptyRecordChangesNothing shows.
TEST(TagFromRecordPictures, EmptyAllImagesRemovesEveryPicture) {
  GenericTag tag(TagFormat::ID3v2);
  tag.pictures = {picture(3, {1}), picture(0, {2})};
  AudioTags record;
  record.all_images = std::vector<Image>{};
  tags::apply_audio_tags(record, tag);
  EXPECT_TRUE(tag.pictures.empty());
}

// When all_images is given it decides alone, and image has no effect. The stored types come from
// parsing the given texts, so "IMAGE/JPG" becomes JPEG; the front cover moves from second place to
// first and the others keep their order.
TEST(TagFromRecordPictures, AllImagesReplaceEveryPictureFrontCoversFirst) {
  GenericTag tag(TagFormat::ID3v2);
  tag.pictures = {picture(3, {9}), picture(5, {8})};
  AudioTags record;
  record.all_images = std::vector<Image>{
      image(kPng, ApiAudioImageType::Other),
      image({'f'}, ApiAudioImageType::CoverFront, "IMAGE/JPG", "front"),
      image({'b'}, ApiAudioImageType::CoverBack, "image/webp", ""),
  };
  record.image = image(kPng, ApiAudioImageType::CoverFront, "image/png");  // ignored
  tags::apply_audio_tags(record, tag);
  ASSERT_EQ(tag.pictures.size(), 3u);
  EXPECT_EQ(tag.pictures[0].role, 3);
  EXPECT_EQ(tag.pictures[0].mime, mime_of(Kind::JPEG));
  EXPECT_EQ(tag.pictures[0].description, "front");
  EXPECT_EQ(tag.pictures[0].data, Bytes{'f'});
  // No MIME type given: none stored, even though the bytes are a PNG.
  EXPECT_EQ(tag.pictures[1].role, 0);
  EXPECT_EQ(tag.pictures[1].mime, std::nullopt);
  EXPECT_EQ(tag.pictures[1].description, std::nullopt);
  EXPECT_EQ(tag.pictures[1].data, kPng);
  EXPECT_EQ(tag.pictures[2].role, 4);
  EXPECT_EQ(tag.pictures[2].mime, mime_of(Kind::Other, "image/webp"));
  EXPECT_EQ(tag.pictures[2].description, "");
}

struct CoverMimeCase {
  const char* what;
  Bytes data;
  std::optional<std::string> given;
  PictureMime expected;
};

// The type of a cover set through image is chosen in three steps: what the bytes show, then the
// given text, then JPEG. PNG bytes labelled "image/jpeg" are thus stored as PNG. Empty bytes show
// nothing, so the given type is used, and the picture is still stored.
TEST(TagFromRecordPictures, CoverMimeComesFromTheBytesFirst) {
  const CoverMimeCase cases[] = {
      {"bytes win over the given type", kPng, "image/jpeg", mime_of(Kind::PNG)},
      {"unrecognised bytes, no type", kUnknown, std::nullopt, mime_of(Kind::JPEG)},
      {"unrecognised bytes, given type", kUnknown, "image/BMP", mime_of(Kind::BMP)},
      {"empty bytes, given type", {}, "image/gif", mime_of(Kind::GIF)},
      {"webp bytes", kWebp, std::nullopt, mime_of(Kind::Other, "image/webp")},
  };
  for (const CoverMimeCase& c : cases) {
    GenericTag tag(TagFormat::ID3v2);
    AudioTags record;
    record.image = image(c.data, ApiAudioImageType::CoverFront, c.given);
    tags::apply_audio_tags(record, tag);
    ASSERT_EQ(tag.pictures.size(), 1u) << c.what;
    EXPECT_EQ(tag.pictures[0].mime, c.expected) << c.what;
    EXPECT_EQ(tag.pictures[0].data, c.data) << c.what;
  }
}

// The type in the record is ignored: an image marked Artist is stored with role 3. Both old front
// covers, f and g, give way to it, while b and a follow behind in their old order.
TEST(TagFromRecordPictures, ImageBecomesTheOnlyFrontCoverAheadOfTheRest) {
  GenericTag tag(TagFormat::VorbisComment);
  tag.pictures = {picture(4, {'b'}), picture(3, {'f'}), picture(8, {'a'}), picture(3, {'g'})};
  AudioTags record;
  record.image = image(kPng, ApiAudioImageType::Artist, std::nullopt, "new");
  tags::apply_audio_tags(record, tag);
  ASSERT_EQ(tag.pictures.size(), 3u);
  EXPECT_EQ(tag.pictures[0].role, 3);
  EXPECT_EQ(tag.pictures[0].data, kPng);
  EXPECT_EQ(tag.pictures[0].description, "new");
  EXPECT_EQ(tag.pictures[1].role, 4);
  EXPECT_EQ(tag.pictures[1].data, Bytes{'b'});
  EXPECT_EQ(tag.pictures[2].role, 8);
  EXPECT_EQ(tag.pictures[2].data, Bytes{'a'});
}

// Geometry stored with a picture describes its old bytes, so it must not be carried over to a new
// cover. Pictures that the change passes by keep theirs.
TEST(TagFromRecordPictures, OnlyPicturesLeftAloneKeepTheirGeometry) {
  const audio::PictureGeometry kStored{300, 200, 24, 0};
  auto stored = [&](audio::PictureRole role, Bytes data) {
    TagPicture p = picture(role, std::move(data));
    p.geometry = kStored;
    return p;
  };
  GenericTag tag(TagFormat::VorbisComment);
  tag.pictures = {stored(3, {'f'}), stored(4, {'b'})};
  AudioTags cover;
  cover.image = image(kPng, ApiAudioImageType::CoverFront);
  tags::apply_audio_tags(cover, tag);
  ASSERT_EQ(tag.pictures.size(), 2u);
  EXPECT_EQ(tag.pictures[0].geometry, std::nullopt) << "a new cover takes its numbers from its bytes";
  EXPECT_EQ(tag.pictures[1].geometry, kStored);

  // The replace-all rule makes every picture anew, the same bytes included.
  tag.pictures = {stored(3, {'f'})};
  // A record's Image carries no geometry, so a picture rebuilt from all_images has none even if
  // its bytes equal the stored ones.
  AudioTags all;
  all.all_images = std::vector<Image>{image({'f'}, ApiAudioImageType::CoverFront)};
  tags::apply_audio_tags(all, tag);
  ASSERT_EQ(tag.pictures.size(), 1u);
  EXPECT_EQ(tag.pictures[0].geometry, std::nullopt);
}

// Writing and reading back must keep type, MIME text and description. The one difference is the
// order: the front cover given second comes back first, which is why the expected list is swapped,
// and it is also the image of the record.
TEST(TagFromRecordPictures, WrittenPicturesReadBack) {
  GenericTag tag(TagFormat::VorbisComment);
  AudioTags record;
  record.all_images = std::vector<Image>{
      image({'o'}, ApiAudioImageType::Media, "image/gif", "disc"),
      image({'f'}, ApiAudioImageType::CoverFront, "image/png"),
  };
  tags::apply_audio_tags(record, tag);
  const AudioTags back = tags::audio_tags_from_tag(tag);
  ASSERT_TRUE(back.all_images.has_value());
  EXPECT_EQ(*back.all_images, (std::vector<Image>{record.all_images->at(1), record.all_images->at(0)}));
  EXPECT_EQ(back.image, record.all_images->at(1));
}

}  // namespace
