/*
 * Exercises how tags are read from, written into and cleared out of FLAC files, with fixture files
 * and files put together in memory as input. Most write tests follow one path: parts_of cuts a
 * file into blocks and frames, save runs one kind of save on its bytes, and parts_of cuts the
 * result again for comparison. Damaged files are put to the byte-level functions, which answer
 * with one general text, and to flac::write_comments, which names the reason. Two tests look at
 * access instead: which ranges a read touches, and which ranges a splice replaces. The helpers
 * report trouble with EXPECT and return an empty value, so a test that indexes a result asserts
 * its size first where that could hide the cause.
 */
#include "audio/containers/flac.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/containers/tag_blocks.h"
#include "audio/engine.h"
#include "audio/tags/vorbis_comment.h"
#include "recording_source.h"
#include "tag_listing.h"
#include "util/tag_cores.h"

#include <gtest/gtest.h>

namespace {

using audio::Bytes;
using audio::GenericKey;
using audio::GenericTag;
using audio::PictureGeometry;
using audio::TagEntry;
using audio::TagFormat;
using audio::TagKey;
using tag_listing::listing;
using tags::ApiAudioImageType;
using tags::AudioTags;
namespace flac = audio::containers::flac;

// A file that cannot be opened yields empty Bytes and no failure, so a test that expects an error
// from a fixture has to check for emptiness itself.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A FLAC file taken apart: what precedes "fLaC", its blocks, its frames.
struct Block {
  std::uint8_t type = 0;
  std::uint8_t header = 0;  // the first header byte, last-block flag included
  // The bytes behind the four-byte block header; the header's length field is not kept.
  Bytes body;
  // Compares type, header and body. Two blocks that differ just in the last-block flag are
  // therefore unequal, which is why kept_blocks rewrites the header first.
  bool operator==(const Block&) const = default;
};
struct Parts {
  std::uint64_t marker = 0;
  std::vector<Block> blocks;
  Bytes frames;
};

// Cuts by the offsets that flac::walk_metadata reports, so it relies on the walker under test. A
// failed walk is recorded as a test failure and gives empty Parts, since an ASSERT cannot be used
// in a function that returns a value.
Parts parts_of(const Bytes& file) {
  audio::MemorySource source(file);
  auto marker = audio::containers::leading_id3v2_end(source);
  EXPECT_TRUE(marker.has_value());
  auto metadata = flac::walk_metadata(source, marker.value_or(0));
  EXPECT_TRUE(metadata.has_value()) << (metadata ? "" : metadata.error().why);
  Parts out;
  // The failure is already recorded; going on would dereference an expected that holds an error.
  if (!metadata) return out;
  out.marker = metadata->marker;
  for (const flac::MetadataBlock& b : metadata->blocks) {
    // The header byte comes straight from the file, not from the parsed type, so the 0x80 flag of
    // the last block stays visible: a final PADDING block shows 0x81 here and type 1.
    out.blocks.push_back(Block{b.type, file[b.offset],
                               Bytes(file.begin() + static_cast<std::ptrdiff_t>(b.body()),
                                     file.begin() + static_cast<std::ptrdiff_t>(b.end()))});
  }
  // Whatever follows the last metadata block counts as frames, up to the end of the file, so a
  // trailing change would show up in a comparison too.
  out.frames.assign(file.begin() + static_cast<std::ptrdiff_t>(metadata->frames), file.end());
  return out;
}

// The block types in file order, repeats included, which lets a test state a whole layout as one
// list.
std::vector<std::uint8_t> types_of(const Parts& parts) {
  std::vector<std::uint8_t> out;
  for (const Block& b : parts.blocks) out.push_back(b.type);
  return out;
}

// These are the block types a save may drop, rewrite or move. Blocks of other types have to come
// through with their bodies unchanged.
bool is_tag_or_padding(const Block& b) {
  return b.type == flac::kVorbisComment || b.type == flac::kPicture || b.type == flac::kPadding;
}

// The blocks a save has to preserve, in file order and in a form that can be compared before and
// after.
std::vector<Block> kept_blocks(const Parts& parts) {
  std::vector<Block> out;
  for (const Block& b : parts.blocks) {
    // The header is set to the bare type, which clears the 0x80 flag. A save may change which
    // block is last: STREAMINFO alone carries 0x80 before a save and 0 once padding follows it,
    // and that must not count as a difference.
    if (!is_tag_or_padding(b)) out.push_back(Block{b.type, static_cast<std::uint8_t>(b.type), b.body});
  }
  return out;
}

// The vendor string of the file's comment block, or nullopt without one.
std::optional<std::string> vendor_of(const Parts& parts) {
  // The first comment block decides; later ones are not looked at. A block that does not parse
  // records a failure and gives an empty string, so nullopt keeps its meaning of no comment block.
  for (const Block& b : parts.blocks) {
    if (b.type != flac::kVorbisComment) continue;
    auto comments = audio::vorbis_comment::parse(b.body, false);
    EXPECT_TRUE(comments.has_value());
    return comments ? comments->vendor : std::string();
  }
  return std::nullopt;
}

// On failure the test is marked as failed and gets a FLAC result without tags, so callers check
// tags.size() before they index.
audio::ParsedAudio parse_bytes(const Bytes& file) {
  audio::MemorySource source(file);
  auto parsed = flac::parse(source);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().why);
  return parsed ? std::move(*parsed) : audio::ParsedAudio{audio::AudioFormat::FLAC, {}};
}

// The caller gives the complete first byte, including 0x80 for the last block. The length follows
// as 24 bits, big-endian: header 0x81 with an 8-byte body starts 81 00 00 08. A body of 2^24 bytes
// or more does not fit that field.
Bytes block_bytes(std::uint8_t header, const Bytes& body) {
  Bytes out{header};
  audio::put_be24(out, static_cast<std::uint32_t>(body.size()));
  audio::put_bytes(out, body);
  return out;
}

// Each field must have the form NAME=value and is split at the first '=', so a value may contain
// more of them. Without one, find gives npos, npos + 1 wraps to 0, and the whole text would become
// both key and value.
Bytes comment_body(std::string_view vendor, const std::vector<std::string>& fields) {
  GenericTag tag(TagFormat::VorbisComment);
  for (const std::string& f : fields) {
    const auto eq = f.find('=');
    tag.entries.push_back(TagEntry{TagKey(f.substr(0, eq)), f.substr(eq + 1)});
  }
  // A failed render throws from value() and ends the test there, so no half-built file gets used.
  return audio::vorbis_comment::render(tag, vendor, false).value();
}

// A file of the fixture's STREAMINFO and frames with the given blocks
// between them (the last one flagged by the caller).
Bytes with_blocks(const std::vector<Bytes>& blocks) {
  const Parts base = parts_of(fixture("flac/streaminfo-only.flac"));
  Bytes out{'f', 'L', 'a', 'C'};
  // STREAMINFO is written without the last-block flag because other blocks follow it. With an
  // empty list, or a last block without 0x80, the metadata would have no end.
  audio::put_bytes(out, block_bytes(flac::kStreamInfo, base.blocks[0].body));
  for (const Bytes& b : blocks) audio::put_bytes(out, b);
  audio::put_bytes(out, base.frames);
  return out;
}

// ----- Reading -----

TEST(FlacRead, FieldsAndPicturesAsTheTaggerWroteThem) {
  audio::ParsedAudio parsed = parse_bytes(fixture("flac/tagged.flac"));
  ASSERT_EQ(parsed.tags.size(), 1u);
  const GenericTag& tag = parsed.tags[0];
  EXPECT_EQ(tag.format, TagFormat::VorbisComment);
  // Comparing the whole listing checks order and repeats as well: both comments appear, and names
  // without a generic key are listed with "free:" in their place among the others.
  EXPECT_EQ(listing(tag),
            (std::vector<std::string>{
                "Title=Tone", "Artist=Solo", "Artists=Solo, Duo", "Album=Tests", "AlbumArtists=Various",
                "Date=2021-04-05", "Genre=Electronic", "TrackNo=3", "TrackOf=12", "DiscNo=1", "DiscOf=2",
                "Comment=first comment", "Comment=second comment", "free:REPLAYGAIN_TRACK_GAIN=-6.20 dB",
                "free:REPLAYGAIN_TRACK_PEAK=0.988", "free:MUSICBRAINZ_TRACKID=0f7a4b2e-7c4d-4d1e-9a55-3b0bd6f4d7a1",
                "free:Lyrics=line one\nline two", "free:ENCODER=test encoder"}));
  ASSERT_EQ(tag.pictures.size(), 3u);
  // Role numbers are those of the FLAC picture block, shared with ID3v2: 3 is the front cover, 4
  // the back cover, 8 an artist.
  EXPECT_EQ(tag.pictures[0].role, 3);
  EXPECT_EQ(tag.pictures[0].description, "front");
  EXPECT_EQ(tag.pictures[0].data, fixture("pictures/png-8x8.png"));
  // The data is an 8x8 PNG, yet the geometry says 800x600: reading reports the numbers stored in
  // the block and does not look into the image.
  EXPECT_EQ(tag.pictures[0].geometry, (PictureGeometry{800, 600, 24, 0}));
  EXPECT_EQ(tag.pictures[1].role, 4);
  // A missing description is nullopt, not an empty string.
  EXPECT_EQ(tag.pictures[1].description, std::nullopt);
  EXPECT_EQ(tag.pictures[1].mime, (audio::PictureMime{audio::PictureMime::Kind::JPEG, {}}));
  EXPECT_EQ(tag.pictures[2].role, 8);
  EXPECT_EQ(tag.pictures[2].description, "K\xC3\xBCnstler");
  // The numbers are width, height, colour depth and palette size; 256 is a full palette, and 0 in
  // the first picture means the image has none.
  EXPECT_EQ(tag.pictures[2].geometry, (PictureGeometry{8, 8, 24, 256}));
}

TEST(FlacRead, WhichTagsEachLayoutHas) {
  struct Case {
    const char* file;
    std::vector<TagFormat> formats;
    // Entries and pictures are counted on the first tag, and just when that tag is a Vorbis
    // comment.
    std::size_t entries;
    std::size_t pictures;
  };
  // The first tag holds comment fields and PICTURE blocks together, so a picture alone is enough
  // to produce one with 0 entries, while a file with neither has no tag. A leading ID3v2 tag is
  // listed second, and a vendor string that is not UTF-8 does not stop the read.
  const Case cases[] = {
      {"flac/id3v2.flac", {TagFormat::VorbisComment, TagFormat::ID3v2}, 2, 0},
      {"flac/no-padding.flac", {TagFormat::VorbisComment}, 2, 1},
      {"flac/no-comment.flac", {}, 0, 0},
      {"flac/pictures-only.flac", {TagFormat::VorbisComment}, 0, 1},
      {"flac/streaminfo-only.flac", {}, 0, 0},
      {"flac/vendor-not-utf8.flac", {TagFormat::VorbisComment}, 1, 0},
  };
  for (const Case& c : cases) {
    audio::ParsedAudio parsed = parse_bytes(fixture(c.file));
    std::vector<TagFormat> formats;
    for (const GenericTag& t : parsed.tags) formats.push_back(t.format);
    EXPECT_EQ(formats, c.formats) << c.file;
    // Layouts without tags have nothing to index; their format list was compared above.
    if (!parsed.tags.empty() && parsed.tags[0].format == TagFormat::VorbisComment) {
      EXPECT_EQ(parsed.tags[0].entries.size(), c.entries) << c.file;
      EXPECT_EQ(parsed.tags[0].pictures.size(), c.pictures) << c.file;
    }
  }
  auto id3 = parse_bytes(fixture("flac/id3v2.flac"));
  ASSERT_EQ(id3.tags.size(), 2u);
  EXPECT_EQ(listing(id3.tags[1]), (std::vector<std::string>{"Title=ID3 title", "Artist=ID3 artist"}));
  // The same file through the record interface, which takes its title from one tag although both
  // have one.
  auto record = tags::read_tags_from_bytes(fixture("flac/id3v2.flac"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->title, "Vorbis title") << "the primary tag is the Vorbis comment";
}

// Reading, writing and clearing all have to read the file first, so each of them gives the same
// general text for damage in the metadata.
TEST(FlacRead, DamagedMetadataFailsTheRead) {
  for (const char* name : {"flac-block-past-end.flac", "flac-no-streaminfo.flac", "flac-no-last-block.flac",
                           "flac-comment-count-huge.flac", "flac-vendor-past-block.flac",
                           "flac-picture-mime-past-block.flac", "flac-picture-description-past-block.flac",
                           "flac-picture-data-past-block.flac"}) {
    const Bytes file = fixture(std::string("damaged/") + name);
    // A missing fixture would come back as empty bytes, and those failing to read could pass for
    // the failure expected here.
    ASSERT_FALSE(file.empty()) << name;
    EXPECT_EQ(tags::read_tags_from_bytes(file).error(), "Failed to read audio file") << name;
    EXPECT_EQ(tags::write_tags_into_bytes(file, AudioTags{}).error(), "Failed to read audio file") << name;
    EXPECT_EQ(tags::clear_tags_in_bytes(file).error(), "Failed to read audio file") << name;
  }
  // "fLaC" alone, and followed by a header cut short.
  for (const Bytes& b : {Bytes{'f', 'L', 'a', 'C'}, Bytes{'f', 'L', 'a', 'C', 0x80, 0, 0}}) {
    // A marker with no block behind it, then one whose block header has three of its four bytes.
    EXPECT_EQ(tags::read_tags_from_bytes(b).error(), "Failed to read audio file");
  }
}

// The general text of the byte-level functions hides the cause. Here flac::write_comments is
// called directly, so its own error and the wording made from it can be compared.
TEST(FlacRead, TheWriterNamesWhatItCannotWalk) {
  const std::pair<const char*, std::string> kCases[] = {
      {"flac-block-past-end.flac", "failed to fill whole buffer"},
      {"flac-no-last-block.flac", "Flac: Encountered an invalid block type"},
      {"flac-no-streaminfo.flac", "Flac: File missing mandatory STREAMINFO block"},
      {"flac-vendor-past-block.flac", "failed to fill whole buffer"},
  };
  for (const auto& [name, text] : kCases) {
    const Bytes file = fixture(std::string("damaged/") + name);
    audio::MemorySource source(file);
    auto splices = flac::write_comments(source, GenericTag(TagFormat::VorbisComment), {});
    ASSERT_FALSE(splices.has_value()) << name;
    EXPECT_EQ(audio::describe_tag_error(splices.error()), text) << name;
  }
}

TEST(FlacRead, AReadTouchesOnlyTheMetadata) {
  for (const char* name : {"flac/tagged.flac", "flac/id3v2.flac", "flac/no-padding.flac",
                           "flac/streaminfo-only.flac", "flac/no-comment.flac"}) {
    const Bytes file = fixture(name);
    // The offset of the first frame: file size less the length of the frames, which run to the end
    // of the file.
    const std::uint64_t frames = file.size() - parts_of(file).frames.size();
    RecordingSource source(file);
    auto record = tags::read_primary_tags(source);
    ASSERT_TRUE(record.has_value()) << name;
    for (auto [from, to] : source.reads) {
      // Ranges are half-open, so a read may end exactly where the frames begin.
      EXPECT_LE(to, frames) << name << ": read of [" << from << ", " << to << ")";
    }
    // So does a save pass.
    RecordingSource content(file);
    // A file without tags is saved with an empty Vorbis comment, so the layouts without a comment
    // block go through the writer as well.
    ASSERT_TRUE(flac::write_comments(content, parse_bytes(file).tags.empty()
                                                  ? GenericTag(TagFormat::VorbisComment)
                                                  : parse_bytes(file).tags[0], {})
                    .has_value());
    for (auto [from, to] : content.reads) {
      EXPECT_LE(to, frames) << name << ": save read of [" << from << ", " << to << ")";
    }
  }
}

// ----- Writing -----

enum class Save { Record, Nothing, Clear, Cover };

// Runs one kind of save on the bytes and returns the new file. A failed save is recorded and gives
// empty Bytes.
Bytes save(const Bytes& file, Save kind) {
  // Starts out as a success holding empty Bytes, so each case has to assign it or the check after
  // the switch would pass with nothing done.
  std::expected<Bytes, std::string> out;
  switch (kind) {
    case Save::Record: {
      AudioTags record;
      record.title = "New title";
      record.artists = std::vector<std::string>{"A", "B"};
      record.track = tags::Position{4, 9};
      // The back cover comes first on purpose of order: reading the file again must still report
      // the PNG as the image, which shows that the role decides and not the position.
      record.all_images = std::vector<tags::Image>{
          tags::Image{fixture("pictures/jpeg-16x16.jpg"), ApiAudioImageType::CoverBack, "image/jpeg", "back"},
          tags::Image{fixture("pictures/png-32x32.png"), ApiAudioImageType::CoverFront, "image/png", {}}};
      out = tags::write_tags_into_bytes(file, record);
      break;
    }
    // A record with no field set does not clear anything: fields and pictures stay. The blocks are
    // laid out anew all the same, so padding in the middle goes and several comment blocks become
    // one.
    case Save::Nothing: out = tags::write_tags_into_bytes(file, AudioTags{}); break;
    case Save::Clear: out = tags::clear_tags_in_bytes(file); break;
    case Save::Cover: out = tags::write_cover_into_bytes(file, fixture("pictures/gif-8x8.gif")); break;
  }
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  return out.value_or(Bytes{});
}

// Puts each of the seven layouts through each of the four saves, 28 in all, and checks what has to
// hold whatever was saved before it checks what belongs to one kind.
TEST(FlacWrite, EverySaveKeepsTheFramesTheOtherBlocksAndTheVendor) {
  const char* kFiles[] = {"flac/tagged.flac",        "flac/no-padding.flac",      "flac/id3v2.flac",
                          "flac/no-comment.flac",    "flac/pictures-only.flac",   "flac/streaminfo-only.flac",
                          "flac/vendor-not-utf8.flac"};
  for (const char* name : kFiles) {
    const Bytes file = fixture(name);
    const Parts before = parts_of(file);
    for (Save kind : {Save::Record, Save::Nothing, Save::Clear, Save::Cover}) {
      // The number in the message is the enumerator's value: 0 Record, 1 Nothing, 2 Clear, 3
      // Cover.
      const std::string what = std::string(name) + " save " + std::to_string(static_cast<int>(kind));
      const Bytes written = save(file, kind);
      // Offset 0 matters: for a file that began with an ID3v2 tag, the marker has moved to the
      // very start.
      ASSERT_TRUE(audio::has_signature(written, 0, "fLaC")) << what << ": the ID3v2 tag is gone";
      const Parts after = parts_of(written);
      EXPECT_EQ(after.frames, before.frames) << what;
      EXPECT_EQ(kept_blocks(after), kept_blocks(before)) << what;

      // The padding rule: a final PADDING block stays as it was; otherwise
      // one of 1024 bytes ends the metadata. No other padding is left.
      ASSERT_FALSE(after.blocks.empty());
      const Block& last = after.blocks.back();
      EXPECT_EQ(last.type, flac::kPadding) << what;
      // 0x81 is the last-block flag 0x80 on top of PADDING, which is type 1.
      EXPECT_EQ(last.header, 0x81) << what;
      if (before.blocks.back().type == flac::kPadding) {
        EXPECT_EQ(last.body, before.blocks.back().body) << what;
      } else {
        EXPECT_EQ(last.body, Bytes(1024, 0)) << what;
      }
      // Stops before the final block, the one that may be padding and must carry the flag. A
      // second flagged block further up would end the metadata too early for a reader.
      for (std::size_t i = 0; i + 1 < after.blocks.size(); ++i) {
        EXPECT_NE(after.blocks[i].type, flac::kPadding) << what;
        EXPECT_EQ(after.blocks[i].header & 0x80, 0) << what;
      }

      // The vendor string stays; one that is not UTF-8 becomes empty.
      const auto old_vendor = vendor_of(before);
      const auto new_vendor = vendor_of(after);
      // There is something to compare just when both files have a comment block; a cleared file,
      // or one that had none before, is left out here.
      if (new_vendor && old_vendor) {
        EXPECT_EQ(*new_vendor, std::string(name).find("not-utf8") == std::string::npos ? *old_vendor : "")
            << what;
      }

      const auto types = types_of(after);
      const auto count = [&](std::uint8_t t) { return std::count(types.begin(), types.end(), t); };
      if (kind == Save::Clear) {
        EXPECT_EQ(count(flac::kVorbisComment), 0) << what;
        EXPECT_EQ(count(flac::kPicture), 0) << what;
      }
      // The record's two images replace whatever pictures the file had, so the count is 2 for a
      // file with three pictures and for one with none.
      if (kind == Save::Record) {
        EXPECT_EQ(count(flac::kVorbisComment), 1) << what;
        EXPECT_EQ(count(flac::kPicture), 2) << what;
        auto back = tags::read_tags_from_bytes(written);
        ASSERT_TRUE(back.has_value()) << what;
        EXPECT_EQ(back->title, "New title") << what;
        EXPECT_EQ(back->artists, (std::vector<std::string>{"A", "B"})) << what;
        EXPECT_EQ(back->track, (tags::Position{4, 9})) << what;
        ASSERT_TRUE(back->image.has_value()) << what;
        // The front cover is found although it was given second.
        EXPECT_EQ(back->image->data, fixture("pictures/png-32x32.png")) << what;
      }
      if (kind == Save::Cover) {
        auto cover = tags::read_cover_from_bytes(written);
        // The outer result tells whether the read worked, the inner one whether there is a cover,
        // hence two checks and two dereferences.
        ASSERT_TRUE(cover.has_value() && cover->has_value()) << what;
        EXPECT_EQ(**cover, fixture("pictures/gif-8x8.gif")) << what;
      }
    }
  }
}

TEST(FlacWrite, NewBlocksTakeThePlaceOfTheEarliestOldOne) {
  using T = std::vector<std::uint8_t>;
  // Padding in the middle was the earliest block to go.
  EXPECT_EQ(types_of(parts_of(save(fixture("flac/tagged.flac"), Save::Record))),
            (T{flac::kStreamInfo, flac::kVorbisComment, flac::kPicture, flac::kPicture, flac::kSeekTable,
               flac::kApplication, flac::kPadding}));
  // Here SEEKTABLE stood ahead of the first tag block and stays ahead of the new ones. The PADDING
  // at the end is added, as the file had none.
  EXPECT_EQ(types_of(parts_of(save(fixture("flac/no-padding.flac"), Save::Record))),
            (T{flac::kStreamInfo, flac::kSeekTable, flac::kVorbisComment, flac::kPicture, flac::kPicture,
               flac::kPadding}));
  // Nothing to replace: right behind STREAMINFO.
  EXPECT_EQ(types_of(parts_of(save(fixture("flac/no-comment.flac"), Save::Record))),
            (T{flac::kStreamInfo, flac::kVorbisComment, flac::kPicture, flac::kPicture, flac::kSeekTable,
               flac::kPadding}));
  // Clearing a file without tags still adds the padding block, so STREAMINFO has to give up its
  // flag.
  EXPECT_EQ(types_of(parts_of(save(fixture("flac/streaminfo-only.flac"), Save::Clear))),
            (T{flac::kStreamInfo, flac::kPadding}));
  // STREAMINFO is type 0, so a header of 0 means the 0x80 flag is gone.
  EXPECT_EQ(parts_of(save(fixture("flac/streaminfo-only.flac"), Save::Clear)).blocks[0].header, 0)
      << "STREAMINFO is the last block no more";
}

// Saving a cover replaces the front cover and leaves the other pictures, which keep the geometry
// from their blocks. The new picture gets its geometry from its own image data.
TEST(FlacWrite, PicturesLeftAloneKeepTheirNumbersNewOnesReadTheirHeader) {
  const Bytes written = save(fixture("flac/tagged.flac"), Save::Cover);
  audio::ParsedAudio parsed = parse_bytes(written);
  ASSERT_EQ(parsed.tags.size(), 1u);
  const auto& pictures = parsed.tags[0].pictures;
  ASSERT_EQ(pictures.size(), 3u);
  // The new cover takes the first place, where the old front cover was, and the other two follow
  // in their old order.
  EXPECT_EQ(pictures[0].data, fixture("pictures/gif-8x8.gif"));
  // No geometry was passed to the save; 8x8 with 256 colours comes from the GIF itself.
  EXPECT_EQ(pictures[0].geometry, (PictureGeometry{8, 8, 24, 256}));
  EXPECT_EQ(pictures[1].role, 4);
  EXPECT_EQ(pictures[1].geometry, (PictureGeometry{16, 16, 24, 0}));
  EXPECT_EQ(pictures[2].geometry, (PictureGeometry{8, 8, 24, 256}));
  // The old front cover, stored as 800x600, was replaced; an untouched save
  // keeps those numbers although they are not the image's.
  auto kept = parse_bytes(save(fixture("flac/tagged.flac"), Save::Nothing));
  EXPECT_EQ(kept.tags[0].pictures[0].geometry, (PictureGeometry{800, 600, 24, 0}));
}

TEST(FlacWrite, AFileWithoutACommentBlockTakesTheEncoderEntryAsVendor) {
  const Bytes file = fixture("flac/no-comment.flac");
  // With no old vendor string to keep, the value of an "encoder" entry is used, and an empty
  // string if the tag has no such entry. The lower-case name shows that its case does not matter.
  for (const auto& [fields, vendor] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"TITLE=t", "encoder=my encoder 1.0"}, "my encoder 1.0"}, {{"TITLE=t"}, ""}}) {
    GenericTag tag(TagFormat::VorbisComment);
    for (const std::string& f : fields) {
      const auto eq = f.find('=');
      tag.entries.push_back(TagEntry{TagKey(f.substr(0, eq)), f.substr(eq + 1)});
    }
    audio::MemorySource source(file);
    auto splices = flac::write_comments(source, tag, {});
    ASSERT_TRUE(splices.has_value());
    // Splices describe changes to the old file, so they are applied to the same bytes the source
    // was built on before the result is taken apart.
    EXPECT_EQ(vendor_of(parts_of(audio::apply_splices(file, *splices))), vendor);
  }
}

TEST(FlacWrite, SplicesNeverReachTheFrames) {
  for (const char* name : {"flac/tagged.flac", "flac/no-padding.flac", "flac/streaminfo-only.flac"}) {
    const Bytes file = fixture(name);
    const std::uint64_t frames = file.size() - parts_of(file).frames.size();
    GenericTag tag(TagFormat::VorbisComment);
    tag.entries.push_back(TagEntry{GenericKey::TitleKey, std::string("x")});
    audio::MemorySource source(file);
    auto splices = flac::write_comments(source, tag, {});
    ASSERT_TRUE(splices.has_value());
    // Without a splice the loop below would check nothing and pass.
    ASSERT_FALSE(splices->empty());
    // at + removed is the end of the replaced range in the old file. It may equal the start of the
    // frames, as when the last metadata block is replaced, but may not go past it.
    for (const audio::Splice& s : *splices) EXPECT_LE(s.at + s.removed, frames) << name;
  }
}

// The image data alone has the maximum block length, so the picture's own fields ahead of it push
// the block over the limit. The fixture itself is sound, and the error text shows that the failure
// comes from the write and not from the read.
TEST(FlacWrite, APictureTooLargeForABlockFails) {
  AudioTags record;
  record.image = tags::Image{Bytes(audio::containers::flac::kMaxBlockLength, 0), ApiAudioImageType::CoverFront,
                             {}, {}};
  auto written = tags::write_tags_into_bytes(fixture("flac/tagged.flac"), record);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Failed to write audio to buffer: Attempted to read/write an abnormally large amount of data");
}

TEST(FlacWrite, SeveralCommentBlocksAreReadAndWrittenAsOne) {
  // Two comment blocks with padding between them, and a flagged padding block at the end.
  const Bytes file = with_blocks({block_bytes(flac::kVorbisComment, comment_body("first", {"TITLE=a"})),
                                  block_bytes(flac::kPadding, Bytes(8, 0)),
                                  block_bytes(flac::kVorbisComment, comment_body("second", {"ARTIST=b"})),
                                  block_bytes(0x80 | flac::kPadding, Bytes(8, 0))});
  audio::ParsedAudio parsed = parse_bytes(file);
  ASSERT_EQ(parsed.tags.size(), 1u);
  EXPECT_EQ(listing(parsed.tags[0]), (std::vector<std::string>{"Title=a", "Artist=b"}));
  // Fields were joined in file order above. Saving writes them as one block at the place of the
  // first and keeps the first vendor string. The padding between them is gone, and the final one
  // stays.
  const Parts after = parts_of(save(file, Save::Nothing));
  EXPECT_EQ(types_of(after), (std::vector<std::uint8_t>{flac::kStreamInfo, flac::kVorbisComment, flac::kPadding}));
  EXPECT_EQ(vendor_of(after), "first");
}

// Each empty block is just its four-byte header, 200,000 bytes in all, and the comment block is
// behind them, so the title is found only if the walk gets past the whole run.
TEST(FlacWrite, FiftyThousandEmptyBlocks) {
  std::vector<Bytes> blocks(50'000, block_bytes(flac::kPadding, {}));
  blocks.push_back(block_bytes(flac::kVorbisComment, comment_body("v", {"TITLE=many"})));
  // The flag sits on an APPLICATION block, so the file has no final padding and a save has to add
  // one. The four letters are the ID that such a block begins with.
  blocks.push_back(block_bytes(0x80 | flac::kApplication, Bytes{'t', 'e', 's', 't'}));
  const Bytes file = with_blocks(blocks);
  auto record = tags::read_tags_from_bytes(file);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->title, "many");
  // 50,003 blocks, STREAMINFO included, come down to four: the empty padding goes, and the comment
  // block moves up to the place of the first of them.
  const Parts after = parts_of(save(file, Save::Nothing));
  EXPECT_EQ(types_of(after), (std::vector<std::uint8_t>{flac::kStreamInfo, flac::kVorbisComment,
                                                        flac::kApplication, flac::kPadding}));
}

}  // namespace
