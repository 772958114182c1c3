/*
 * Checks the rules that the tag formats share: how field names and generic keys map to each other,
 * how entries are put into a tag, how a tag is stored in a parsed file, and which tags a container
 * may carry. The tests build on one another's subject: the key table decides which entries a tag
 * accepts, and the container table decides which tags store_tag accepts. No audio file is read;
 * tags and parsed results are built in memory.
 */
#include "audio/generic_tag.h"

#include <set>

#include "audio/engine.h"

#include <gtest/gtest.h>

namespace {

using audio::AudioFormat;
using audio::GenericKey;
using audio::TagFormat;

// Several names may lead to one key, as "albumartist" and "Album Artist" do for APE. A name
// without a generic key gives nullopt, which is no error.
TEST(KeyTable, ReadingIgnoresAsciiCaseOnly) {
  EXPECT_EQ(audio::key_for_field(TagFormat::VorbisComment, "Artists"), GenericKey::ArtistsKey);
  EXPECT_EQ(audio::key_for_field(TagFormat::APE, "ALBUM"), GenericKey::AlbumKey);
  EXPECT_EQ(audio::key_for_field(TagFormat::APE, "albumartist"), GenericKey::AlbumArtistsKey);
  EXPECT_EQ(audio::key_for_field(TagFormat::APE, "Album Artist"), GenericKey::AlbumArtistsKey);
  EXPECT_EQ(audio::key_for_field(TagFormat::ID3v2, "artists"), GenericKey::ArtistsKey);
  EXPECT_EQ(audio::key_for_field(TagFormat::ID3v2, "tit2"), GenericKey::TitleKey);
  EXPECT_EQ(audio::key_for_field(TagFormat::VorbisComment, "TOTALTRACKS"), GenericKey::TrackOfKey);
  // Only ASCII letters fold: "©NAM" is not "©nam" with a different first byte.
  EXPECT_EQ(audio::key_for_field(TagFormat::MP4ItemList, "\xC2\xA9NAM"), GenericKey::TitleKey);
  EXPECT_EQ(audio::key_for_field(TagFormat::MP4ItemList, "\xC3\xA9nam"), std::nullopt);
  EXPECT_EQ(audio::key_for_field(TagFormat::ID3v2, "TCOM"), std::nullopt);
  // Pair fields are split by their readers, not looked up.
  EXPECT_EQ(audio::key_for_field(TagFormat::ID3v2, "TRCK"), std::nullopt);
  EXPECT_EQ(audio::key_for_field(TagFormat::VorbisComment, "TRACKNUMBER"), GenericKey::TrackNoKey);
}

TEST(KeyTable, WritingNamesAndMissingFields) {
  EXPECT_EQ(audio::field_for_key(TagFormat::APE, GenericKey::AlbumArtistsKey), "Album Artist");
  // The ID3v2 and MP4 tables have no field for the year, and APE has none for the date, so writing
  // such a key there has nowhere to go.
  EXPECT_EQ(audio::field_for_key(TagFormat::ID3v2, GenericKey::YearKey), std::nullopt);
  EXPECT_EQ(audio::field_for_key(TagFormat::MP4ItemList, GenericKey::YearKey), std::nullopt);
  EXPECT_EQ(audio::field_for_key(TagFormat::APE, GenericKey::DateKey), std::nullopt);
  // Walks the keys by number from 0 to CommentKey, so a key added behind CommentKey would go
  // unchecked.
  for (int k = 0; k <= static_cast<int>(GenericKey::CommentKey); ++k) {
    EXPECT_TRUE(audio::has_field_for(TagFormat::VorbisComment, static_cast<GenericKey>(k)));
  }
}

TEST(GenericTagEntries, PutAndAppendDropKeysWithoutAField) {
  audio::GenericTag tag(TagFormat::ID3v2);
  // Of the four calls, the two with YearKey leave no entry, because ID3v2 has no field for it.
  // TCOM has no generic key either, but it is a free name and is kept.
  audio::put_text_entry(tag, GenericKey::YearKey, "2023");
  audio::put_text_entry(tag, GenericKey::DateKey, "2023");
  audio::append_entry(tag, audio::TagEntry{GenericKey::YearKey, std::string("1999")});
  audio::append_entry(tag, audio::TagEntry{audio::TagKey(std::string("TCOM")), std::string("Bach")});
  ASSERT_EQ(tag.entries.size(), 2u);
  EXPECT_TRUE(tag.entries[0].key.is(GenericKey::DateKey));
  EXPECT_EQ(tag.entries[0].language, "XXX");
  EXPECT_EQ(*tag.entries[1].key.free_name(), "TCOM");

  // The old date is removed and the new one appended, so the size stays 2 and TCOM moves to the
  // front.
  audio::put_text_entry(tag, GenericKey::DateKey, "2024");
  ASSERT_EQ(tag.entries.size(), 2u);
  EXPECT_EQ(*tag.entries[1].text(), "2024") << "a put goes to the end";
}

TEST(StoreTag, ReplacesMovesLastAndRefusesUnsupported) {
  audio::ParsedAudio parsed{AudioFormat::MPEG, {}};
  parsed.tags.emplace_back(TagFormat::ID3v2);
  parsed.tags.emplace_back(TagFormat::ID3v1);
  parsed.tags.emplace_back(TagFormat::APE);
  parsed.tags[0].entries.push_back({GenericKey::TitleKey, std::string("old")});

  // The order goes from ID3v2, ID3v1, APE to ID3v1, APE, ID3v2: the old tag is taken out and
  // handed back, and the new one goes last.
  auto old = audio::store_tag(parsed, audio::new_generic_tag(TagFormat::ID3v2));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->entries.size(), 1u);
  ASSERT_EQ(parsed.tags.size(), 3u);
  EXPECT_EQ(parsed.tags[0].format, TagFormat::ID3v1);
  EXPECT_EQ(parsed.tags[2].format, TagFormat::ID3v2);
  EXPECT_TRUE(parsed.tags[2].empty());

  EXPECT_FALSE(audio::store_tag(parsed, audio::new_generic_tag(TagFormat::VorbisComment)));
  // A refused tag and a tag that replaced nothing both return no old tag, so the count is what
  // shows that it was not stored.
  EXPECT_EQ(parsed.tags.size(), 3u);
}

TEST(ContainerTable, RowsFollowTheFormatsAndCarryTheirPrimaryTag) {
  std::set<std::string_view> names;
  // Rows are looked up by the enumerator's number, so a row out of order would answer for another
  // format.
  for (int i = 0; i < audio::kAudioFormatCount; ++i) {
    const auto format = static_cast<AudioFormat>(i);
    const audio::Container& row = audio::container_for(format);
    EXPECT_EQ(row.format, format) << "row " << i;
    EXPECT_TRUE(audio::supports_tag_format(format, row.primary)) << row.name;
    EXPECT_FALSE(row.name.empty());
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
    std::set<TagFormat> carried;
    for (const auto& placement : row.carries) {
      // insert reports false in second for a value already in the set, which catches a tag format
      // listed twice in one row.
      EXPECT_TRUE(carried.insert(placement.format).second) << row.name << " places a format twice";
    }
  }
  // What store_tag drops: a tag the container cannot carry.
  EXPECT_FALSE(audio::supports_tag_format(AudioFormat::AAC, TagFormat::APE));
  EXPECT_FALSE(audio::supports_tag_format(AudioFormat::WavPack, TagFormat::ID3v2));
  EXPECT_FALSE(audio::supports_tag_format(AudioFormat::MP4, TagFormat::ID3v2));
}

}  // namespace
