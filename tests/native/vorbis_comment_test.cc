/*
 * Checks the parser and the renderer of Vorbis comment bodies against bodies built by hand.
 * `body_of` lays out the bytes, `vc::parse` turns them into a vendor string and a `GenericTag`,
 * and `listing` flattens the entries so that order, keys and values are compared together. The
 * flag passed to both directions decides whether pictures travel as base64 fields, as in Ogg, or
 * are left out of the body, as for FLAC.
 */
#include "audio/tags/vorbis_comment.h"

#include <string>
#include <vector>

#include "audio/base64.h"
#include "audio/tags/flac_picture.h"
#include "tag_listing.h"

#include <gtest/gtest.h>

namespace {

using audio::Bytes;
using audio::GenericKey;
using audio::GenericTag;
using audio::TagEntry;
using audio::TagFormat;
using audio::TagKey;
using audio::TagPicture;
namespace vc = audio::vorbis_comment;
using tag_listing::listing;

// A comment body as a file stores it.
Bytes body_of(std::string_view vendor, const std::vector<std::string>& fields) {
  // Each length and the field count is a 32-bit little-endian number, and no framing bit follows.
  // Vendor "v" with the single field "A=b" takes 4 + 1 + 4 + 4 + 3 = 16 bytes.
  Bytes out;
  audio::put_le32(out, static_cast<std::uint32_t>(vendor.size()));
  audio::put_text(out, vendor);
  audio::put_le32(out, static_cast<std::uint32_t>(fields.size()));
  for (const std::string& f : fields) {
    audio::put_le32(out, static_cast<std::uint32_t>(f.size()));
    audio::put_text(out, f);
  }
  return out;
}

TEST(VorbisComment, ReadsFieldsByTheKeyTableIgnoringCase) {
  auto parsed = vc::parse(body_of("reference libFLAC 1.4.2 20221022",
                                  {"title=One", "Artist=A", "ARTISTS=A, B", "TotalTracks=12",
                                   "TRACKNUMBER=3/12", "totaldiscs=2", "DiscTotal=3", "DISCNUMBER=1",
                                   "no equals sign", "REPLAYGAIN_TRACK_GAIN=-6.2 dB",
                                   "MusicBrainz_TrackId=abc", "COMMENT=a=b", "GENRE=", "=nameless",
                                   "Date=2020", "year=1999", "AlbumArtist=AA", "album=Al",
                                   "TRACKTOTAL=13"}),
                          /*pictures_in_fields=*/false);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().why;
  EXPECT_EQ(parsed->vendor, "reference libFLAC 1.4.2 20221022");
  EXPECT_EQ(parsed->tag.format, TagFormat::VorbisComment);
  // Of the 19 fields, 18 remain, in file order: the one without an equals sign is dropped. The
  // split is at the first equals sign, so "COMMENT=a=b" keeps "a=b", and an empty key or value is
  // kept. Different names for one key, such as TotalTracks and TRACKTOTAL, give separate entries,
  // and "3/12" is not split here.
  EXPECT_EQ(listing(parsed->tag),
            (std::vector<std::string>{
                "Title=One", "Artist=A", "Artists=A, B", "TrackOf=12", "TrackNo=3/12", "DiscOf=2",
                "DiscOf=3", "DiscNo=1", "free:REPLAYGAIN_TRACK_GAIN=-6.2 dB",
                "free:MusicBrainz_TrackId=abc", "Comment=a=b", "Genre=", "free:=nameless", "Date=2020",
                "Year=1999", "AlbumArtists=AA", "Album=Al", "TrackOf=13"}));
}

TEST(VorbisComment, WritesGenericKeysUnderTheirNamesAndFreeKeysAsTheyCame) {
  GenericTag tag(TagFormat::VorbisComment);
  tag.entries.push_back(TagEntry{GenericKey::TitleKey, std::string("T")});
  tag.entries.push_back(TagEntry{TagKey(std::string("MusicBrainz_TrackId")), std::string("abc")});
  tag.entries.push_back(TagEntry{GenericKey::TrackOfKey, std::string("12")});
  tag.entries.push_back(TagEntry{GenericKey::AlbumArtistsKey, std::string("AA")});
  tag.entries.push_back(TagEntry{GenericKey::TitleKey, std::string("T2")});
  // A locator is written as its plain text, just like a string value.
  tag.entries.push_back(TagEntry{TagKey(std::string("LINK")), audio::Locator{"http://x"}});
  tag.pictures.push_back(TagPicture{3, std::nullopt, std::nullopt, {1}});  // lives in a block
  auto body = vc::render(tag, "vendor", /*pictures_in_fields=*/false);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, body_of("vendor", {"TITLE=T", "MusicBrainz_TrackId=abc", "TRACKTOTAL=12",
                                      "ALBUMARTIST=AA", "TITLE=T2", "LINK=http://x"}));
  // The six entries count either way; the picture adds a seventh field only when pictures go into
  // fields. The count has to agree with what `render` writes for the same flag.
  EXPECT_EQ(vc::field_count(tag, false), 6u);
  EXPECT_EQ(vc::field_count(tag, true), 7u);
}

TEST(VorbisComment, AReadThenWriteGivesTheSameBody) {
  // The mapped names are already in the spelling that `render` uses. A field read as "title=x"
  // would come back as "TITLE=x", so the bytes would differ.
  const Bytes original = body_of(
      "v", {"TITLE=x", "REPLAYGAIN_ALBUM_PEAK=0.98", "LYRICS=line 1\nline 2", "ENCODER=me", "ARTIST=y"});
  auto parsed = vc::parse(original, false);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(vc::render(parsed->tag, parsed->vendor, false), original);
}

TEST(VorbisComment, BytesThatAreNotUtf8) {
  auto parsed = vc::parse(body_of("bad \xFF vendor", {"TITLE=a\xFF", "CUSTOM=b\xFE\xFF"}), false);
  ASSERT_TRUE(parsed.has_value());
  // Text under a mapped key is repaired, with U+FFFD in place of the stray byte, while a free key
  // keeps its raw bytes, which the listing shows as "<bytes>".
  EXPECT_EQ(listing(parsed->tag), (std::vector<std::string>{"Title=a\xEF\xBF\xBD", "free:CUSTOM=<bytes>"}));
  // The unmapped field goes back byte for byte; the vendor, not being UTF-8,
  // is written empty.
  EXPECT_EQ(vc::render(parsed->tag, parsed->vendor, false),
            body_of("", {"TITLE=a\xEF\xBF\xBD", "CUSTOM=b\xFE\xFF"}));
}

TEST(VorbisComment, PicturesInFieldsForOgg) {
  TagPicture p;
  p.role = 3;
  p.mime = audio::PictureMime{audio::PictureMime::Kind::PNG, {}};
  p.description = "front";
  p.data = {1, 2, 3, 4, 5};
  p.geometry = audio::PictureGeometry{1, 1, 24, 0};
  const std::string field =
      std::string(vc::kPictureField) + "=" + audio::base64::encode(audio::flac_picture::render(p));
  // Two of the picture fields must fail to decode: one is not base64, and "AAAA" gives three zero
  // bytes, fewer than the four that the first number of a FLAC picture block takes.
  const Bytes body = body_of("v", {"TITLE=t", field, "metadata_block_picture=not base64!",
                                   "METADATA_BLOCK_PICTURE=AAAA"});

  auto ogg = vc::parse(body, /*pictures_in_fields=*/true);
  ASSERT_TRUE(ogg.has_value());
  ASSERT_EQ(ogg->tag.pictures.size(), 1u);
  EXPECT_EQ(ogg->tag.pictures[0].role, 3);
  EXPECT_EQ(ogg->tag.pictures[0].description, "front");
  EXPECT_EQ(ogg->tag.pictures[0].data, p.data);
  EXPECT_EQ(ogg->tag.pictures[0].geometry, p.geometry);
  // What does not decode to a picture is kept as the field it was.
  EXPECT_EQ(listing(ogg->tag),
            (std::vector<std::string>{"Title=t", "free:metadata_block_picture=not base64!",
                                      "free:METADATA_BLOCK_PICTURE=AAAA"}));
  // Written back: entries first, then the picture.
  EXPECT_EQ(vc::render(ogg->tag, "v", true),
            body_of("v", {"TITLE=t", "metadata_block_picture=not base64!",
                          "METADATA_BLOCK_PICTURE=AAAA", field}));

  // With the flag off, the good picture field is not decoded either, so the title and the three
  // picture fields stay as four entries.
  auto flac = vc::parse(body, /*pictures_in_fields=*/false);
  ASSERT_TRUE(flac.has_value());
  EXPECT_TRUE(flac->tag.pictures.empty()) << "FLAC keeps its pictures in blocks";
  EXPECT_EQ(flac->tag.entries.size(), 4u);
}

TEST(VorbisComment, LengthsAndCountsPastTheBodyFail) {
  const Bytes good = body_of("vendor", {"TITLE=x", "ARTIST=y"});
  ASSERT_TRUE(vc::parse(good, false).has_value());
  // Cuts the 37-byte body at each shorter length, 0 included, so the end falls inside every
  // length, the count and each text in turn.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(vc::parse(audio::ByteSpan(good).first(n), false).has_value()) << n;
  }
  // Offsets into `good`: the vendor length is at 0, the count at 10 after the six letters of
  // "vendor", and the first field length at 14.
  const std::pair<std::size_t, const char*> kFields[] = {
      {0, "vendor length"}, {4 + 6, "comment count"}, {4 + 6 + 4, "field length"}};
  for (const auto& [at, what] : kFields) {
    Bytes bad = good;
    // The largest 32-bit value also catches a bounds check whose sum of offset and length wraps
    // round in 32 bits.
    audio::store_le32(std::span(bad).subspan(at), 0xFFFFFFFFu);
    EXPECT_FALSE(vc::parse(bad, false).has_value()) << what;
  }
  // A count that the body could hold, but of more fields than are kept.
  Bytes many;
  audio::put_le32(many, 0);
  audio::put_le32(many, 1'000'000);
  // Four zero bytes per field make one million complete, empty fields. The body is not cut short,
  // so the refusal has to come from the count itself.
  many.resize(many.size() + 4'000'000);
  EXPECT_FALSE(vc::parse(many, false).has_value());
  // Trailing bytes (an Ogg framing bit, padding) are not the body's.
  Bytes trailing = good;
  trailing.push_back(1);
  EXPECT_TRUE(vc::parse(trailing, false).has_value());
}

TEST(VorbisComment, EmptyFieldsAndZeroCounts) {
  auto parsed = vc::parse(body_of("", {"", "", "A="}), false);
  ASSERT_TRUE(parsed.has_value());
  // The two empty fields have no equals sign and vanish, while "A=" stays as a free key with an
  // empty value.
  EXPECT_EQ(listing(parsed->tag), (std::vector<std::string>{"free:A="}));
  GenericTag empty(TagFormat::VorbisComment);
  // An empty tag still gives a whole body: the vendor and a count of zero, 9 bytes here.
  EXPECT_EQ(vc::render(empty, "v", true), body_of("v", {}));
}

}  // namespace
