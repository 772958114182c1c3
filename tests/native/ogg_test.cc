/*
 * Tests how the comment tags of Vorbis, Opus and Speex streams in Ogg files are read and written.
 * A typical write test reads a fixture's tag with tag_of, changes it, and calls save, which gets
 * splices from write_ogg_comment and applies them to the bytes; the result is then read again and
 * compared with the original. Splice offsets refer to the old file, so they show which parts of it
 * a save touches. audio_pages and expect_valid_pages check that the audio, the other streams and
 * the page numbering survive. The last tests compare the error texts for damaged files, first from
 * the writer and then from the tags functions.
 */
#include "audio/containers/ogg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/containers/ogg_page.h"
#include "audio/tags/vorbis_comment.h"
#include "ogg_pages.h"
#include "recording_source.h"
#include "util/audio_tags.h"
#include "util/tag_cores.h"

namespace {

namespace ogg = audio::ogg;
using audio::Bytes;
using audio::ByteSpan;
using audio::GenericKey;
using audio::GenericTag;
using audio::MemorySource;
using audio::Splices;
using audio::TagFormat;
using audio::containers::OggCodec;
using ogg_pages::fixture;
using ogg_pages::pages_of;
using ogg_pages::RawPage;

const OggCodec& kVorbis = audio::containers::kVorbisCodec;
const OggCodec& kOpus = audio::containers::kOpusCodec;
const OggCodec& kSpeex = audio::containers::kSpeexCodec;

struct Fixture {
  const char* file;
  const OggCodec* codec;
};

// Tests pick entries by index: 1, 3 and 5 are the tagged files, 0, 2 and 4 the plain ones of the
// same codecs, and 6 the multiplexed one. An entry added anywhere but at the end shifts those
// picks.
const Fixture kFixtures[] = {
    {"ogg/vorbis.ogg", &kVorbis},       {"ogg/vorbis-tagged.ogg", &kVorbis},
    {"ogg/opus.opus", &kOpus},          {"ogg/opus-tagged.opus", &kOpus},
    {"ogg/speex.spx", &kSpeex},         {"ogg/speex-tagged.spx", &kSpeex},
    {"ogg/multiplexed.ogg", &kVorbis},  {"ogg/chained.ogg", &kVorbis},
};

// Gives the file's first tag. A file without tags gives an empty Vorbis comment tag, and so does a
// failed parse once it is reported, so callers can change and save the result without a check of
// their own.
GenericTag tag_of(const Bytes& file, const OggCodec& codec) {
  MemorySource source(file);
  auto parsed = audio::containers::parse_ogg(source, codec);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().why);
  if (!parsed || parsed->tags.empty()) return GenericTag(TagFormat::VorbisComment);
  return parsed->tags.front();
}

struct Saved {
  Splices splices;
  Bytes bytes;
};

Saved save(const Bytes& file, const GenericTag& tag, const OggCodec& codec) {
  MemorySource source(file);
  auto splices = audio::containers::write_ogg_comment(source, tag, codec);
  EXPECT_TRUE(splices.has_value()) << (splices ? "" : audio::describe_tag_error(splices.error()));
  // A refused save is reported above and hands back the file unchanged, so the rest of the test
  // still has bytes to read.
  if (!splices) return {{}, file};
  return {*splices, audio::apply_splices(file, *splices)};
}

std::string save_error(const Bytes& file, const GenericTag& tag, const OggCodec& codec) {
  MemorySource source(file);
  auto splices = audio::containers::write_ogg_comment(source, tag, codec);
  return splices ? "no failure" : audio::describe_tag_error(splices.error());
}

// Gives the text of the first entry with this key, or nullptr when there is none. Use the pointer
// only while the tag lives; a temporary from tag_of lasts until the end of the full expression.
const std::string* first_text(const GenericTag& tag, GenericKey key) {
  for (const auto& e : tag.entries) {
    if (e.key.is(key)) return e.text();
  }
  return nullptr;
}

GenericTag titled(GenericTag tag, std::string title) {
  audio::put_text_entry(tag, GenericKey::TitleKey, std::move(title));
  return tag;
}

// The stream's pages behind its header pages (and every page of other
// streams) as a decoder sees them: bodies, granule positions and flags.
struct AudioPage {
  // The sequence number and the checksum are not kept, because a save that changes the number of
  // header pages changes both on the later pages while the audio stays the same.
  std::uint32_t serial;
  std::uint64_t granule;
  std::uint8_t flags;
  Bytes body;
  bool operator==(const AudioPage&) const = default;
};

std::vector<AudioPage> audio_pages(const Bytes& file, const OggCodec& codec) {
  MemorySource source(file);
  auto start = ogg::read_stream_start(source, codec.header_packets, true);
  EXPECT_TRUE(start.has_value());
  std::vector<AudioPage> out;
  for (const RawPage& page : pages_of(file)) {
    // Header pages are told by their offset, because the audio pages of the stream share their
    // serial. Header pages of other streams are not in start->pages, so they stay in the result.
    const bool header_page = std::any_of(start->pages.begin(), start->pages.end(),
                                         [&](const auto& p) { return p.offset == page.offset; });
    if (header_page) continue;
    out.push_back({page.header.serial, page.header.granule, page.header.flags,
                   Bytes(page.body().begin(), page.body().end())});
  }
  return out;
}

// Every page of the file is whole and carries a matching checksum, and the
// sequence numbers of each stream count up one by one.
void expect_valid_pages(const Bytes& file) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> next;  // serial, sequence
  MemorySource source(file);
  for (const RawPage& page : pages_of(file)) {
    EXPECT_TRUE(ogg::read_page_body(source, page.offset, page.header).has_value())
        << "page at " << page.offset;
    auto it = std::find_if(next.begin(), next.end(),
                           [&](const auto& n) { return n.first == page.header.serial; });
    // A first page sets the count from its own number, so a stream may start anywhere; after
    // 0xFFFFFFFF the next number expected is 0. The older entry is dropped so that a later stream
    // can use the same serial again, and `it` is not used after the erase.
    if (page.header.flags & ogg::kFirstPage) {
      if (it != next.end()) next.erase(it);
      next.emplace_back(page.header.serial, page.header.sequence + 1);
      continue;
    }
    ASSERT_NE(it, next.end()) << "a page of an unknown stream at " << page.offset;
    EXPECT_EQ(page.header.sequence, it->second) << "page at " << page.offset;
    it->second = page.header.sequence + 1;
  }
}

// ----- Reading -----

TEST(OggParse, MixedCaseFieldsUnmappedFieldsAndPictures) {
  for (const Fixture& f : {kFixtures[1], kFixtures[3], kFixtures[5]}) {
    const GenericTag tag = tag_of(fixture(f.file), *f.codec);
    ASSERT_NE(first_text(tag, GenericKey::TitleKey), nullptr) << f.file;
    EXPECT_EQ(*first_text(tag, GenericKey::TitleKey), "Mixed Case Title");  // stored as "Title"
    EXPECT_EQ(*first_text(tag, GenericKey::TrackOfKey), "12");           // stored as TOTALTRACKS
    EXPECT_EQ(*first_text(tag, GenericKey::AlbumArtistsKey), "Album Artist");
    // A field without a generic key is kept as an entry under its own name. free_name() is tested
    // before it is dereferenced, because other entries have none.
    const auto kept = std::find_if(tag.entries.begin(), tag.entries.end(), [](const auto& e) {
      return e.key.free_name() && *e.key.free_name() == "REPLAYGAIN_TRACK_GAIN";
    });
    ASSERT_NE(kept, tag.entries.end()) << f.file;
    EXPECT_EQ(*kept->text(), "-6.5 dB");
    ASSERT_FALSE(tag.pictures.empty()) << f.file;
    EXPECT_TRUE(tag.pictures.front().geometry.has_value());
  }
  const GenericTag vorbis = tag_of(fixture("ogg/vorbis-tagged.ogg"), kVorbis);
  ASSERT_EQ(vorbis.pictures.size(), 2u);
  EXPECT_EQ(vorbis.pictures[0].role, audio::kRoleFrontCover);
  EXPECT_EQ(vorbis.pictures[1].role, 4);
  EXPECT_EQ(vorbis.pictures[1].geometry, (audio::PictureGeometry{16, 16, 24, 0}));
}

TEST(OggParse, ReadsOnlyTheFirstPages) {
  for (const Fixture& f : kFixtures) {
    const Bytes file = fixture(f.file);
    const auto pages = pages_of(file);
    // The comment packet ends on the second page of the tagged stream; the
    // third page of the file is audio (of one stream or the other).
    std::size_t comment_page = 1;
    while (pages[comment_page].header.serial != pages[0].header.serial) ++comment_page;
    // In the multiplexed file page 1 belongs to the Opus stream, so the search above moves on to
    // page 2. RecordingSource notes the ranges read, and their highest end shows how far into the
    // file the parse went.
    RecordingSource source(file);
    auto parsed = audio::containers::parse_ogg(source, *f.codec);
    ASSERT_TRUE(parsed.has_value()) << f.file;
    std::uint64_t furthest = 0;
    for (auto [from, to] : source.reads) furthest = std::max(furthest, to);
    EXPECT_LE(furthest, pages[comment_page].offset + pages[comment_page].bytes.size()) << f.file;
  }
}

TEST(OggParse, EachCodecNeedsItsIdentificationHeader) {
  // The bytes outlive the sources that read them.
  const Bytes opus_bytes = fixture("ogg/opus.opus");
  MemorySource opus(opus_bytes);
  // A stream of another codec is a failure, not an untagged file, so a wrong codec does not pass
  // for a missing tag.
  EXPECT_FALSE(audio::containers::parse_ogg(opus, kVorbis).has_value());
  const Bytes vorbis_bytes = fixture("ogg/vorbis.ogg");
  MemorySource vorbis(vorbis_bytes);
  EXPECT_FALSE(audio::containers::parse_ogg(vorbis, kSpeex).has_value());
}

// ----- Writing -----

TEST(OggWrite, TheAudioPagesStayAsTheyWere) {
  for (const Fixture& f : kFixtures) {
    const Bytes file = fixture(f.file);
    const Saved saved = save(file, titled(tag_of(file, *f.codec), "Changed"), *f.codec);
    EXPECT_EQ(*first_text(tag_of(saved.bytes, *f.codec), GenericKey::TitleKey), "Changed") << f.file;
    // The new packets fit the old pages: nothing behind them moves.
    MemorySource source(file);
    const auto start = ogg::read_stream_start(source, f.codec->header_packets, true);
    ASSERT_TRUE(start.has_value());
    // Offsets are those of the old file, so each splice has to lie before the end of its header
    // pages. One page more or fewer would force new numbers on the pages behind and show up here.
    for (const auto& splice : saved.splices) EXPECT_LT(splice.at, start->end()) << f.file;
    const std::size_t behind = file.size() - start->end();
    ASSERT_GE(saved.bytes.size(), behind);
    // The tails are lined up from the end, because the header pages may change their size in
    // bytes. The ASSERT above keeps the iterator from going before the start of the saved bytes.
    EXPECT_TRUE(std::equal(file.begin() + start->end(), file.end(), saved.bytes.end() - behind)) << f.file;
    EXPECT_EQ(audio_pages(saved.bytes, *f.codec), audio_pages(file, *f.codec)) << f.file;
    expect_valid_pages(saved.bytes);
  }
}

TEST(OggWrite, TheOtherPacketsOfTheHeaderPagesKeepTheirBytes) {
  for (const Fixture& f : kFixtures) {
    const Bytes file = fixture(f.file);
    const Saved saved = save(file, titled(tag_of(file, *f.codec), "Changed"), *f.codec);
    MemorySource before(file), after(saved.bytes);
    auto old_start = ogg::read_stream_start(before, f.codec->header_packets, true);
    auto new_start = ogg::read_stream_start(after, f.codec->header_packets, true);
    ASSERT_TRUE(old_start && new_start);
    ASSERT_EQ(old_start->packets.size(), new_start->packets.size());
    for (std::size_t i = 0; i < old_start->packets.size(); ++i) {
      // Packet 1 is the comment, which is meant to change. Vorbis also has a setup header as
      // packet 2, which shares the header pages with the comment and has to come through a new
      // layout whole.
      if (i == 1) continue;
      const ByteSpan a = old_start->packet(i), b = new_start->packet(i);
      EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << f.file << " packet " << i;
    }
    // The identification header is alone on the first page, which keeps
    // its bytes; the header pages carry granule position 0 where a packet
    // ends on them.
    EXPECT_EQ(new_start->pages[0].header.lacing.size(), 1u);
    EXPECT_FALSE(saved.splices.empty());
    EXPECT_GT(saved.splices.front().at, 0u) << "the first page is left alone";
    for (const auto& page : new_start->pages) {
      EXPECT_TRUE(page.header.granule == 0 || page.header.granule == ogg::kNoGranule);
    }
  }
}

TEST(OggWrite, ASecondSaveOfTheSameTagChangesNothing) {
  for (const Fixture& f : kFixtures) {
    const Bytes file = fixture(f.file);
    const GenericTag tag = titled(tag_of(file, *f.codec), "Again");
    const Saved once = save(file, tag, *f.codec);
    // The second save starts from the tag as read back, so it covers both directions: if reading
    // and writing disagreed on a field, the bytes would differ and splices would appear. An empty
    // list means that nothing needs to change.
    const Saved twice = save(once.bytes, tag_of(once.bytes, *f.codec), *f.codec);
    EXPECT_TRUE(twice.splices.empty()) << f.file;
  }
}

TEST(OggWrite, SequenceNumbersThatRunThroughTheWrap) {
  // A stream whose first page is numbered 2^32 - 1: its later pages run on
  // from 0, and a save whose pages fit the old ones renumbers none of them.
  for (const Fixture& f : {kFixtures[0], kFixtures[2], kFixtures[4]}) {
    const Bytes original = fixture(f.file);
    const std::vector<RawPage> pages = pages_of(original);
    ASSERT_FALSE(pages.empty());
    MemorySource whole(original);
    // The walk begins at offset 0, so the first page is shifted too. Numbers are added modulo
    // 2^32: if the first page is 0, the shift is 0xFFFFFFFF, page 0 gets that number and page 1
    // gets 1 + 0xFFFFFFFF = 0.
    auto to_wrap = ogg::renumber_pages(whole, 0, pages[0].header.serial,
                                       0xFFFFFFFFu - pages[0].header.sequence);
    ASSERT_TRUE(to_wrap.has_value());
    const Bytes file = audio::apply_splices(original, *to_wrap);
    ASSERT_EQ(pages_of(file)[0].header.sequence, 0xFFFFFFFFu);

    const Saved once = save(file, titled(tag_of(file, *f.codec), "Changed"), *f.codec);
    MemorySource source(file);
    const auto start = ogg::read_stream_start(source, f.codec->header_packets, true);
    ASSERT_TRUE(start.has_value());
    // The later pages have lower numbers than the first one here. A writer that compared numbers
    // without wrapping would see a gap and renumber pages that already fit.
    for (const auto& splice : once.splices) EXPECT_LT(splice.at, start->end()) << f.file;
    expect_valid_pages(once.bytes);

    const Saved twice = save(once.bytes, tag_of(once.bytes, *f.codec), *f.codec);
    EXPECT_TRUE(twice.splices.empty()) << f.file;
  }
}

TEST(OggWrite, TheVendorStaysAndTheFramingBitClosesVorbisOnly) {
  for (const Fixture& f : {kFixtures[0], kFixtures[2], kFixtures[4]}) {
    const Bytes file = fixture(f.file);
    // Saving an empty tag removes the fields but not the comment packet, which stays as the second
    // packet of the stream.
    const Saved saved = save(file, GenericTag(TagFormat::VorbisComment), *f.codec);
    MemorySource before(file), after(saved.bytes);
    auto old_start = ogg::read_stream_start(before, 2, false);
    auto new_start = ogg::read_stream_start(after, 2, false);
    ASSERT_TRUE(old_start && new_start);
    const ByteSpan old_packet = old_start->packet(1);
    const ByteSpan packet = new_start->packet(1);
    const std::size_t sig = f.codec->comment_signature.size();
    auto old_body = audio::vorbis_comment::parse(old_packet.subspan(sig), true);
    auto body = audio::vorbis_comment::parse(packet.subspan(sig), true);
    ASSERT_TRUE(old_body && body);
    EXPECT_EQ(body->vendor, old_body->vendor);
    EXPECT_FALSE(body->vendor.empty());
    EXPECT_TRUE(body->tag.entries.empty());
    // Signature, vendor length and vendor, a count of 0, and for Vorbis the
    // framing byte: nothing else.
    const std::size_t expected = sig + 4 + body->vendor.size() + 4 + (f.codec->framing_bit ? 1 : 0);
    // For Vorbis with a vendor of v bytes this is 7 + 4 + v + 4 + 1 = v + 16. The exact size also
    // rules out padding, and a framing byte on the other codecs.
    EXPECT_EQ(packet.size(), expected) << f.file;
    if (f.codec->framing_bit) EXPECT_EQ(packet.back(), 1);
  }
}

TEST(OggWrite, APacketOfWholeSegments) {
  // A comment whose length makes the packet exactly 255 * 20 bytes.
  const Bytes file = fixture("ogg/vorbis.ogg");
  MemorySource source(file);
  auto start = ogg::read_stream_start(source, 2, false);
  ASSERT_TRUE(start.has_value());
  const std::string vendor = audio::vorbis_comment::parse(start->packet(1).subspan(7), true)->vendor;
  GenericTag tag(TagFormat::VorbisComment);
  audio::put_text_entry(tag, GenericKey::CommentKey, "");
  // The length with an empty comment counts everything but the value: signature, vendor, field
  // name, framing byte and the length fields. Those fields have a fixed width, so each character
  // added makes the packet one byte longer, and length - bare characters give exactly 5100 bytes.
  const std::size_t bare = audio::containers::render_comment_packet(tag, vendor, kVorbis)->size();
  const std::size_t length = 255 * 20;
  const std::string value(length - bare, 'c');
  // Takes the place of the empty comment set above; a second entry would make the packet longer
  // than planned.
  audio::put_text_entry(tag, GenericKey::CommentKey, value);
  const Saved saved = save(file, tag, kVorbis);

  MemorySource after(saved.bytes);
  auto new_start = ogg::read_stream_start(after, 3, true);
  ASSERT_TRUE(new_start.has_value());
  ASSERT_EQ(new_start->packets[1].length, length);
  const auto& lacing = new_start->pages[1].header.lacing;
  // The comment begins this page and takes 5100 / 255 + 1 = 21 lacing values. More than 21 means
  // that the setup header follows on the same page.
  ASSERT_GT(lacing.size(), 21u);
  EXPECT_TRUE(std::all_of(lacing.begin(), lacing.begin() + 20, [](auto v) { return v == 255; }));
  EXPECT_EQ(lacing[20], 0) << "the packet ends with a 0 lacing value";
  EXPECT_EQ(*first_text(tag_of(saved.bytes, kVorbis), GenericKey::CommentKey), value);
  expect_valid_pages(saved.bytes);
}

TEST(OggWrite, AComment200KbLongAndBackAgain) {
  for (const Fixture& f : {kFixtures[1], kFixtures[3], kFixtures[5], kFixtures[6]}) {
    const Bytes file = fixture(f.file);
    const GenericTag small = tag_of(file, *f.codec);
    GenericTag big = small;
    audio::TagPicture cover;
    cover.role = audio::kRoleFrontCover;
    cover.mime = audio::PictureMime{audio::PictureMime::Kind::PNG, {}};
    cover.data.resize(200 * 1024);
    for (std::size_t i = 0; i < cover.data.size(); ++i) cover.data[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    // Goes in front, so that pictures.front() below is this one even in files that already hold
    // pictures.
    big.pictures.insert(big.pictures.begin(), cover);

    const auto old_pages = pages_of(file);
    const Saved grown = save(file, big, *f.codec);
    const auto grown_pages = pages_of(grown.bytes);
    // 204800 bytes become 273068 characters in Base64, and a page holds at most 255 * 255 = 65025
    // body bytes, so the picture alone needs five pages.
    ASSERT_GT(grown_pages.size(), old_pages.size() + 2) << f.file;
    const std::size_t added = grown_pages.size() - old_pages.size();
    EXPECT_EQ(tag_of(grown.bytes, *f.codec).pictures.front().data, cover.data);
    EXPECT_EQ(audio_pages(grown.bytes, *f.codec), audio_pages(file, *f.codec)) << f.file;
    expect_valid_pages(grown.bytes);
    // Behind the header pages, only sequence numbers and checksums moved:
    // eight bytes a page of the stream.
    MemorySource source(file);
    const auto start = ogg::read_stream_start(source, f.codec->header_packets, true);
    std::size_t renumbered = 0;
    for (const auto& splice : grown.splices) {
      if (splice.at < start->end()) continue;
      EXPECT_EQ(splice.removed, 8u);
      EXPECT_EQ(splice.bytes.size(), 8u);
      ++renumbered;
    }
    std::size_t later = 0;
    for (const RawPage& page : old_pages) {
      // Adds 1 for each page of the first stream behind its headers. Pages of the other stream do
      // not count, since a save has no reason to renumber them.
      later += page.offset >= start->end() && page.header.serial == old_pages[0].header.serial;
    }
    EXPECT_EQ(renumbered, later) << f.file;

    // Back to the small tag: as many pages as the big tag had where the
    // packets have segments enough to spread over them (the Vorbis comment
    // with the setup header), so that nothing behind them changes; else
    // as few as hold them, and the later pages take their old numbers back.
    const Saved shrunk = save(grown.bytes, small, *f.codec);
    MemorySource grown_source(grown.bytes);
    const auto grown_start = ogg::read_stream_start(grown_source, f.codec->header_packets, true);
    const std::size_t sig = f.codec->comment_signature.size();
    const std::string vendor = audio::vorbis_comment::parse(start->packet(1).subspan(sig), true)->vendor;
    // Adds up the segments that go behind the first page: the small comment and, for Vorbis, the
    // setup header. The vendor and the other header packets come from the old file, as saves keep
    // both.
    std::size_t segments = ogg::segments_of(audio::containers::render_comment_packet(small, vendor, *f.codec)->size());
    for (std::size_t i = 2; i < start->packets.size(); ++i) segments += ogg::segments_of(start->packets[i].length);
    // The first page keeps the identification header alone, hence the - 1. Each other page needs a
    // segment of its own: five pages need five segments, which a lone packet has from 4 * 255 =
    // 1020 bytes on.
    if (segments >= grown_start->pages.size() - 1) {
      EXPECT_EQ(pages_of(shrunk.bytes).size(), grown_pages.size()) << f.file << " added " << added;
      for (const auto& splice : shrunk.splices) EXPECT_LT(splice.at, grown_start->end());
    } else {
      // The Vorbis setup header brings segments enough for the first branch. The codecs are
      // compared by address, which works because kVorbis is a reference to the library's object
      // and not a copy.
      EXPECT_NE(f.codec, &kVorbis);
      EXPECT_EQ(pages_of(shrunk.bytes).size(), old_pages.size()) << f.file;
      for (const auto& splice : shrunk.splices) {
        if (splice.at >= grown_start->end()) EXPECT_EQ(splice.removed, 8u);
      }
    }
    EXPECT_EQ(audio_pages(shrunk.bytes, *f.codec), audio_pages(file, *f.codec));
    expect_valid_pages(shrunk.bytes);
    const GenericTag back = tag_of(shrunk.bytes, *f.codec);
    EXPECT_EQ(back.pictures.size(), small.pictures.size());
    EXPECT_EQ(back.entries.size(), small.entries.size());
  }
}

TEST(OggWrite, OtherStreamsStayByteForByte) {
  // Multiplexed: the Opus stream's pages keep their bytes and their places
  // between the Vorbis pages; chained: the Opus link behind the Vorbis one.
  for (const char* name : {"ogg/multiplexed.ogg", "ogg/chained.ogg"}) {
    const Bytes file = fixture(name);
    GenericTag big = tag_of(file, kVorbis);
    audio::TagPicture cover;
    cover.data.assign(100000, 0x5A);
    big.pictures.push_back(cover);
    const Saved saved = save(file, big, kVorbis);
    std::vector<Bytes> before, after;
    for (const RawPage& p : pages_of(file)) {
      if (p.header.serial != pages_of(file)[0].header.serial) before.push_back(p.bytes);
    }
    for (const RawPage& p : pages_of(saved.bytes)) {
      // Both lists filter by the old file's serial, since a save keeps it. The vectors also differ
      // if a foreign page is lost or changes its order.
      if (p.header.serial != pages_of(file)[0].header.serial) after.push_back(p.bytes);
    }
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(after, before) << name;
    expect_valid_pages(saved.bytes);
  }
  const Bytes chained = fixture("ogg/chained.ogg");
  const Bytes opus = fixture("ogg/opus.opus");
  const Saved saved = save(chained, titled(tag_of(chained, kVorbis), "Chained"), kVorbis);
  ASSERT_GE(saved.bytes.size(), opus.size());
  EXPECT_TRUE(std::equal(opus.begin(), opus.end(), saved.bytes.end() - opus.size()));
}

TEST(OggWrite, CommentPacketsAboveTheLimitAreRefused) {
  const Bytes file = fixture("ogg/opus.opus");
  GenericTag tag(TagFormat::VorbisComment);
  audio::TagPicture huge;
  // Base64 makes 4 characters of each 3 bytes and rounds up to a full group. With a limit of 16,
  // 16 / 4 * 3 + 1 = 13 bytes would give 20 characters.
  huge.data.assign(audio::kAllocationLimit / 4 * 3 + 1, 1);  // above the limit once in Base64
  tag.pictures.push_back(std::move(huge));
  EXPECT_EQ(save_error(file, tag, kOpus), "Attempted to read/write an abnormally large amount of data");
}

// ----- Damaged files -----

TEST(OggDamaged, WriterTexts) {
  const GenericTag tag = titled(GenericTag(TagFormat::VorbisComment), "x");
  struct Case {
    const char* file;
    const char* text;
  };
  // The texts are compared whole, so a change to a message has to be made here too. Three kinds of
  // damage share one text, as each runs out of bytes before something is complete.
  for (const Case& c : std::vector<Case>{
           {"damaged/ogg-one-packet.ogg", "OGG: Expected metadata packet"},
           {"damaged/ogg-comment-no-signature.ogg", "Vorbis: File missing magic signature"},
           {"damaged/ogg-vendor-past-packet.ogg", "failed to fill whole buffer"},
           {"damaged/ogg-packet-never-ends.ogg", "failed to fill whole buffer"},
           {"damaged/ogg-segment-table-past-end.ogg", "failed to fill whole buffer"},
           {"damaged/ogg-bad-crc.ogg", "OGG: page checksum mismatch"},
       }) {
    EXPECT_EQ(save_error(fixture(c.file), tag, kVorbis), c.text) << c.file;
  }
}

TEST(OggDamaged, ThroughTheCores) {
  // What callers see: a file whose stream ends before its comment packet,
  // or whose second packet is none, reads as untagged and refuses a save
  // with the writer's text; damage in what a read needs fails the read.
  struct Case {
    const char* file;
    // An empty text meets neither branch below, so the outcome of the read is then not compared.
    const char* read;   // nullptr: reads as untagged
    // With nullptr the save already fails at its read, and the read's own text comes back without
    // a prefix.
    const char* write;  // the text behind the save's prefix
  };
  const std::string read_failure = "Failed to read audio file";
  for (const Case& c : std::vector<Case>{
           {"damaged/ogg-one-packet.ogg", nullptr, "OGG: Expected metadata packet"},
           {"damaged/ogg-comment-no-signature.ogg", nullptr, "Vorbis: File missing magic signature"},
           {"damaged/ogg-packet-never-ends.ogg", "", "failed to fill whole buffer"},
           {"damaged/ogg-vendor-past-packet.ogg", "Failed to read audio file", nullptr},
           {"damaged/ogg-bad-crc.ogg", "Failed to read audio file", nullptr},
           {"damaged/ogg-segment-table-past-end.ogg", "Failed to read audio file", nullptr},
           {"damaged/ogg-version-1.ogg", "Failed to read audio file", nullptr},
       }) {
    const Bytes file = fixture(c.file);
    auto read = tags::read_tags_from_bytes(file);
    if (c.read == nullptr) {
      ASSERT_TRUE(read.has_value()) << c.file;
      EXPECT_EQ(*read, tags::AudioTags{}) << c.file;
    } else if (*c.read != '\0') {
      ASSERT_FALSE(read.has_value()) << c.file;
      EXPECT_EQ(read.error(), c.read) << c.file;
    }
    tags::AudioTags record;
    record.title = "T";
    auto written = tags::write_tags_into_bytes(file, record);
    ASSERT_FALSE(written.has_value()) << c.file;
    // For the one-packet file this is "Failed to write audio to buffer: OGG: Expected metadata
    // packet". The std::string is needed because a literal and a char pointer cannot be added.
    EXPECT_EQ(written.error(), c.write ? "Failed to write audio to buffer: " + std::string(c.write) : read_failure)
        << c.file;
    // Clearing has a prefix of its own, and is refused even where the read finds no tags.
    auto cleared = tags::clear_tags_in_bytes(file);
    ASSERT_FALSE(cleared.has_value()) << c.file;
    EXPECT_EQ(cleared.error(), c.write ? "Failed to write audio file: " + std::string(c.write) : read_failure)
        << c.file;
  }
}

}  // namespace
