// The containers whose primary tag is APE: Monkey's Audio, Musepack (SV7
// and SV8) and WavPack. Reads of the committed fixtures (see
// tests/fixtures/make-ape-family.sh), damaged stream headers, what a read
// touches, and the save rules that are theirs alone: the stream's first
// unit is never taken for part of a tag, the leading ID3v2 tag of a
// Monkey's Audio file goes, and a Musepack file behind an ID3v2 tag with
// frames cannot be saved. What a read and a save touch is in
// battery_reads_test.cc; what an independent reader and the decoders see
// after a save, in the battery's rows (tests/js/battery/ape-family.rows.js)
// and tests/js/ape_family.test.js.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "audio/byte_source.h"
#include "audio/bytes.h"
#include "audio/detect.h"
#include "audio/engine.h"
#include "audio/tags/ape_tag.h"
#include "util/audio_tags.h"
#include "util/tag_cores.h"

namespace {

using tags::ApiAudioImageType;
using tags::AudioTags;
using tags::Image;
using tags::Position;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

const std::string kFixtures = FIXTURES_DIR;
constexpr const char* kReadFailure = "Failed to read audio file";
constexpr const char* kUnsupported =
    "Attempted to write a tag to a format that does not support it";

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes fixture(const std::string& relative) { return file_bytes(kFixtures + "/" + relative); }

void store_le16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void store_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  audio::store_le32(std::span<std::uint8_t>(b).subspan(at, 4), v);
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// The SV8 stream header of the fixture (13 bytes at offset 4): its CRC at
// 7 covers bytes 11 to 16.
void fix_sv8_crc(Bytes& b) {
  audio::store_be32(std::span<std::uint8_t>(b).subspan(7, 4), crc32(std::span(b).subspan(11, 6)));
}

AudioTags expected_tags(const std::string& prefix) {
  AudioTags t;
  t.title = prefix + " Title";
  t.artists = Strings{prefix + " A", prefix + " B"};
  t.album = prefix + " Album";
  t.year = 2005;
  t.genre = "Blues";
  t.track = Position{2, 9};
  t.album_artists = Strings{prefix + " Album Artist"};
  t.comment = prefix + " comment";
  t.disc = Position{1, 2};
  Image cover{fixture("pictures/png-8x8.png"), ApiAudioImageType::CoverFront, "image/png",
              "front.png"};
  t.image = cover;
  t.all_images = std::vector<Image>{cover};
  return t;
}

// ----- Reading -----

TEST(ApeFamilyRead, FixturesGiveTheirApeTag) {
  AudioTags version_one;
  version_one.title = "Version one";
  version_one.artists = Strings{"One A", "One B"};
  version_one.album_artists = Strings{};
  version_one.track = Position{7, std::nullopt};
  struct Case {
    const char* file;
    AudioTags expected;
  };
  const Case cases[] = {
      {"wv/tagged.wv", expected_tags("Wv")},
      {"ape/tagged.ape", expected_tags("Ape")},
      // The leading ID3v2 tag is read, but the APE tag is the primary one.
      {"ape/id3v2.ape", expected_tags("Ape")},
      {"mpc/sv8-tagged.mpc", expected_tags("Mpc")},
      {"mpc/sv7-tagged.mpc", expected_tags("Sv7")},
      {"mpc/id3v2-frames.mpc", expected_tags("Mpc")},
      {"wv/apev1.wv", version_one},
      {"wv/no-tags.wv", AudioTags{}},
      {"ape/no-tags.ape", AudioTags{}},
      {"ape/old-header.ape", AudioTags{}},
      {"mpc/sv8-no-tags.mpc", AudioTags{}},
      {"mpc/id3v2-empty.mpc", AudioTags{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto from_bytes = tags::read_tags_from_bytes(fixture(c.file));
    ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error();
    EXPECT_EQ(*from_bytes, c.expected);
    auto from_path = tags::read_tags_from_path(kFixtures + "/" + c.file);
    ASSERT_TRUE(from_path.has_value()) << from_path.error();
    EXPECT_EQ(*from_path, *from_bytes);
  }
}

TEST(ApeFamilyRead, DamagedStreamHeadersFailTheRead) {
  using Change = std::function<void(Bytes&)>;
  struct Case {
    const char* name;
    const char* file;
    Change change;
  };
  const Case cases[] = {
      // WavPack block header: "wvpk", size, version, ..., block samples at 20.
      {"odd block size", "wv/no-tags.wv", [](Bytes& b) { b[4] |= 1; }},
      {"block size below the header", "wv/no-tags.wv", [](Bytes& b) { store_le32(b, 4, 22); }},
      {"block of 1 MiB", "wv/no-tags.wv", [](Bytes& b) { store_le32(b, 4, 1u << 20); }},
      {"version 0x401", "wv/no-tags.wv", [](Bytes& b) { store_le16(b, 8, 0x401); }},
      {"version 0x411", "wv/no-tags.wv", [](Bytes& b) { store_le16(b, 8, 0x411); }},
      {"0x30000 samples in a block", "wv/no-tags.wv", [](Bytes& b) { store_le32(b, 20, 0x30000); }},
      {"block past the end", "wv/no-tags.wv", [](Bytes& b) { b.resize(b.size() - 1); }},
      {"block header cut short", "wv/no-tags.wv", [](Bytes& b) { b.resize(20); }},
      // Monkey's Audio, with descriptor: version at 4, descriptor bytes at
      // 8, header bytes 12, seek table bytes 16; header at 52: compression,
      // flags, blocks per frame 56, final frame blocks 60, total frames 64,
      // bits 68, channels 70, sample rate 72.
      {"version 2999", "ape/no-tags.ape", [](Bytes& b) { store_le16(b, 4, 2999); }},
      {"version 5000", "ape/no-tags.ape", [](Bytes& b) { store_le16(b, 4, 5000); }},
      {"descriptor of 51 bytes", "ape/no-tags.ape", [](Bytes& b) { store_le32(b, 8, 51); }},
      {"descriptor longer than the window", "ape/no-tags.ape",
       [](Bytes& b) { store_le32(b, 8, 60); }},
      {"header of 23 bytes", "ape/no-tags.ape", [](Bytes& b) { store_le32(b, 12, 23); }},
      {"seek table smaller than the frames", "ape/no-tags.ape",
       [](Bytes& b) { store_le32(b, 16, 0); }},
      {"seek table past the end", "ape/no-tags.ape", [](Bytes& b) { store_le32(b, 16, 1u << 30); }},
      {"compression level 1500", "ape/no-tags.ape", [](Bytes& b) { store_le16(b, 52, 1500); }},
      {"compression level 6000", "ape/no-tags.ape", [](Bytes& b) { store_le16(b, 52, 6000); }},
      {"no blocks per frame", "ape/no-tags.ape", [](Bytes& b) { store_le32(b, 56, 0); }},
      {"no blocks in the final frame", "ape/no-tags.ape", [](Bytes& b) { store_le32(b, 60, 0); }},
      {"more final blocks than a frame holds", "ape/no-tags.ape",
       [](Bytes& b) { store_le32(b, 60, 73728 * 4 + 1); }},
      {"no frames", "ape/no-tags.ape", [](Bytes& b) { store_le32(b, 64, 0); }},
      {"12 bits per sample", "ape/no-tags.ape", [](Bytes& b) { store_le16(b, 68, 12); }},
      {"no channels", "ape/no-tags.ape", [](Bytes& b) { store_le16(b, 70, 0); }},
      {"33 channels", "ape/no-tags.ape", [](Bytes& b) { store_le16(b, 70, 33); }},
      {"sample rate 0", "ape/no-tags.ape", [](Bytes& b) { store_le32(b, 72, 0); }},
      {"sample rate above 2^20", "ape/no-tags.ape",
       [](Bytes& b) { store_le32(b, 72, (1u << 20) + 1); }},
      // Monkey's Audio before 3.98: version 4, compression 6, flags 8,
      // channels 10, sample rate 12, WAV header bytes 16, total frames 24,
      // final frame blocks 28.
      {"old: no channels", "ape/old-header.ape", [](Bytes& b) { store_le16(b, 10, 0); }},
      {"old: sample rate 0", "ape/old-header.ape", [](Bytes& b) { store_le32(b, 12, 0); }},
      {"old: no frames", "ape/old-header.ape", [](Bytes& b) { store_le32(b, 24, 0); }},
      {"old: no final blocks", "ape/old-header.ape", [](Bytes& b) { store_le32(b, 28, 0); }},
      {"old: fewer seek elements than frames", "ape/old-header.ape",
       [](Bytes& b) {
         store_le16(b, 8, 32 | 16);
         store_le32(b, 32, 0);
       }},
      {"old: stored WAV header past the end", "ape/old-header.ape",
       [](Bytes& b) {
         store_le16(b, 8, 0);
         store_le32(b, 16, 1u << 30);
       }},
      // Musepack SV7: "MP+", the version byte, the frame count, the flags
      // word whose top byte holds the highest band.
      {"SV7: version 6", "mpc/sv7-tagged.mpc", [](Bytes& b) { b[3] = 0x06; }},
      {"SV7: version 8", "mpc/sv7-tagged.mpc", [](Bytes& b) { b[3] = 0x08; }},
      {"SV7: band 32", "mpc/sv7-tagged.mpc", [](Bytes& b) { b[11] = 32; }},
      // Musepack SV8: "MPCK", "SH", its size at 6, the CRC at 7, version
      // 11, sample count, silence, the rate and band byte at 15.
      {"SV8: another packet first", "mpc/sv8-no-tags.mpc",
       [](Bytes& b) { b[4] = 'R', b[5] = 'G'; }},
      {"SV8: wrong CRC", "mpc/sv8-no-tags.mpc", [](Bytes& b) { b[7] ^= 1; }},
      {"SV8: version 7", "mpc/sv8-no-tags.mpc",
       [](Bytes& b) {
         b[11] = 7;
         fix_sv8_crc(b);
       }},
      {"SV8: sample rate index 4", "mpc/sv8-no-tags.mpc",
       [](Bytes& b) {
         b[15] = static_cast<std::uint8_t>(4 << 5 | (b[15] & 0x1F));
         fix_sv8_crc(b);
       }},
      {"SV8: size smaller than its fields", "mpc/sv8-no-tags.mpc", [](Bytes& b) { b[6] = 6; }},
      {"SV8: size past the window", "mpc/sv8-no-tags.mpc", [](Bytes& b) { b[6] = 0x7F; }},
      {"SV8: size past the end", "mpc/sv8-no-tags.mpc", [](Bytes& b) { b.resize(20); }},
      {"SV8: size that overflows", "mpc/sv8-no-tags.mpc",
       [](Bytes& b) { b.insert(b.begin() + 6, 10, 0xFF); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = fixture(c.file);
    ASSERT_TRUE(tags::read_tags_from_bytes(bytes).has_value()) << "the fixture itself reads";
    c.change(bytes);
    // Still recognised by its signature, then refused by the parse.
    audio::MemorySource source(bytes);
    auto detected = audio::detect_audio_format(source);
    ASSERT_TRUE(detected && *detected);
    auto read = tags::read_tags_from_bytes(bytes);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kReadFailure);
    AudioTags record;
    record.title = "T";
    auto written = tags::write_tags_into_bytes(bytes, record);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), kReadFailure);
  }
}

TEST(ApeFamilyRead, VarintsAreBounded) {
  struct Case {
    Bytes bytes;
    std::optional<std::uint64_t> value;
    std::size_t consumed;
  };
  const Case cases[] = {
      {{0x0D}, 13, 1},
      {{0x81, 0x00}, 128, 2},
      {{0xE7, 0x2E, 0x99}, 13230, 2},
      {{0x80, 0x80, 0x05}, 5, 3},  // leading empty groups are allowed
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, (std::uint64_t{1} << 63) - 1, 9},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, std::nullopt, 0},
      {{0x80}, std::nullopt, 0},  // ends inside the number
      {{}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    audio::Reader r(c.bytes);
    EXPECT_EQ(r.varint(), c.value);
    EXPECT_EQ(r.offset(), c.consumed);
  }
  const Bytes three = {0x81, 0x80, 0x00};
  audio::Reader limited(three);
  EXPECT_EQ(limited.varint(2), std::nullopt);
  EXPECT_EQ(limited.varint(3), 16384u);
}

// ----- Saving -----

// Every save of these files writes the APE tag, so a damaged footer whose
// tag would begin inside the stream header or first block must not be
// replaced: the audio stays, and the new tag goes behind it. So must one
// whose tag would begin right behind that unit, in the frames: its "items"
// are audio bytes, which do not fill a tag.
TEST(ApeFamilySave, FooterThatClaimsTheAudioIsNotReplaced) {
  struct Case {
    const char* file;
    std::uint64_t first_unit_end;
  };
  for (const Case& c : {Case{"wv/no-tags.wv", 1838}, Case{"ape/no-tags.ape", 80},
                        Case{"ape/old-header.ape", 36}, Case{"mpc/sv8-no-tags.mpc", 17}}) {
    SCOPED_TRACE(c.file);
    const Bytes body = fixture(c.file);
    for (std::uint64_t claimed_from : {std::uint64_t{0}, std::uint64_t{4}, std::uint64_t{16},
                                       c.first_unit_end, c.first_unit_end + 8}) {
      if (claimed_from >= body.size()) continue;  // a footer alone: an empty tag
      Bytes content = body;
      const auto tag_size = static_cast<std::uint32_t>(content.size() + 32 - claimed_from);
      const char marker[] = "APETAGEX";
      content.insert(content.end(), marker, marker + 8);
      for (std::uint32_t v : {2000u, tag_size, 0u, 0u}) {
        for (int shift = 0; shift < 32; shift += 8)
          content.push_back(static_cast<std::uint8_t>(v >> shift));
      }
      content.insert(content.end(), 8, 0);
      AudioTags record;
      record.title = "New";
      auto written = tags::write_tags_into_bytes(content, record);
      ASSERT_TRUE(written.has_value()) << written.error();
      ASSERT_GT(written->size(), content.size());
      EXPECT_TRUE(std::equal(content.begin(), content.end(), written->begin())) << claimed_from;
      auto back = tags::read_tags_from_bytes(*written);
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(back->title, "New");
    }
  }
}

// Nor is an ID3v1 block that would begin inside the stream header: its
// "TAG" is a coincidence of the header's bytes, which a save must keep.
TEST(ApeFamilySave, Id3v1BlockInsideTheStreamHeaderIsNone) {
  Bytes content = fixture("mpc/sv7-tagged.mpc");
  content.resize(28 + 108);                   // the header, then frames: 136 bytes
  std::memcpy(content.data() + 8, "TAG", 3);  // 128 bytes before the end
  ASSERT_TRUE(tags::read_tags_from_bytes(content).has_value());
  AudioTags record;
  record.title = "New";
  auto written = tags::write_tags_into_bytes(content, record);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(std::equal(content.begin(), content.end(), written->begin()));
  EXPECT_EQ(tags::read_tags_from_bytes(*written)->title, "New");
}

// The leading ID3v2 tag: Monkey's Audio files lose it on every save, and
// Musepack files lose one without frames; the stream then starts the file.
TEST(ApeFamilySave, LeadingId3v2TagIsRemoved) {
  struct Case {
    const char* file;
    const char* stream_start;
  };
  for (const Case& c : {Case{"ape/id3v2.ape", "MAC "}, Case{"mpc/id3v2-empty.mpc", "MP+"}}) {
    SCOPED_TRACE(c.file);
    const Bytes original = fixture(c.file);
    const std::size_t tag_end =
        10 + audio::load_synchsafe32(std::span(original).subspan(6)).value();
    auto written = tags::write_tags_into_bytes(original, AudioTags{});
    ASSERT_TRUE(written.has_value()) << written.error();
    ASSERT_TRUE(audio::has_signature(*written, 0, c.stream_start));
    // The stream up to the trailing tags is kept as it was.
    audio::MemorySource source(original);
    auto ape = audio::ape::find_trailing_tag(source);
    ASSERT_TRUE(ape.has_value());
    const std::size_t stream_end = *ape ? (*ape)->start : original.size();
    EXPECT_TRUE(std::equal(original.begin() + static_cast<std::ptrdiff_t>(tag_end),
                           original.begin() + static_cast<std::ptrdiff_t>(stream_end),
                           written->begin()));
    auto cleared = tags::clear_tags_in_bytes(original);
    ASSERT_TRUE(cleared.has_value()) << cleared.error();
    EXPECT_TRUE(audio::has_signature(*cleared, 0, c.stream_start));
  }
}

TEST(ApeFamilySave, MusepackBehindAnId3v2TagWithFramesIsNotSaved) {
  const std::string name = "id3v2-frames.mpc";
  const Bytes original = fixture("mpc/" + name);
  AudioTags record;
  record.title = "Not written";
  auto written = tags::write_tags_into_bytes(original, record);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::string("Failed to write audio to buffer: ") + kUnsupported);
  auto cleared = tags::clear_tags_in_bytes(original);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error(), std::string("Failed to write audio file: ") + kUnsupported);
  auto cover = tags::write_cover_into_bytes(original, fixture("pictures/png-8x8.png"));
  ASSERT_FALSE(cover.has_value());
  EXPECT_EQ(
      cover.error(),
      std::string("Failed to write cover image to buffer: Failed to write audio to buffer: ") +
          kUnsupported);

  // The path forms leave the file as it was.
  const auto dir =
      std::filesystem::temp_directory_path() / ("ape_family_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / name).string();
  std::filesystem::copy_file(kFixtures + "/mpc/" + name, path);
  EXPECT_FALSE(tags::write_tags_at_path(path, record).has_value());
  EXPECT_FALSE(tags::clear_tags_at_path(path).has_value());
  EXPECT_FALSE(tags::write_cover_at_path(path, fixture("pictures/png-8x8.png")).has_value());
  EXPECT_EQ(file_bytes(path), original);
  std::filesystem::remove_all(dir);
}

TEST(ApeFamilySave, CoversRoundTripOnePerRole) {
  const Image front{fixture("pictures/png-8x8.png"), ApiAudioImageType::CoverFront, std::nullopt,
                    "f"};
  const Image back{fixture("pictures/jpeg-16x16.jpg"), ApiAudioImageType::CoverBack, std::nullopt,
                   std::nullopt};
  const Image artist{fixture("pictures/gif-8x8.gif"), ApiAudioImageType::Artist, std::nullopt, "a"};
  Image second_back = back;
  second_back.data = fixture("pictures/bmp-8x8.bmp");
  for (const char* file : {"wv/tagged.wv", "ape/no-tags.ape", "mpc/sv7-tagged.mpc"}) {
    SCOPED_TRACE(file);
    AudioTags record;
    record.all_images = std::vector<Image>{back, artist, front, second_back};
    auto written = tags::write_tags_into_bytes(fixture(file), record);
    ASSERT_TRUE(written.has_value()) << written.error();
    auto back_again = tags::read_tags_from_bytes(*written);
    ASSERT_TRUE(back_again.has_value()) << back_again.error();
    // Front cover first; the MIME types named by the pictures' bytes; the
    // second back cover dropped, as an APE tag holds one picture per role.
    auto with_mime = [](Image i, const char* mime) {
      i.mime_type = mime;
      return i;
    };
    const std::vector<Image> expected = {with_mime(front, "image/png"),
                                         with_mime(back, "image/jpeg"),
                                         with_mime(artist, "image/gif")};
    EXPECT_EQ(back_again->all_images, expected);
    EXPECT_EQ(back_again->image, expected[0]);

    // A cover write replaces the front cover only.
    const Bytes cover = fixture("pictures/png-32x32.png");
    auto covered = tags::write_cover_into_bytes(*written, cover);
    ASSERT_TRUE(covered.has_value()) << covered.error();
    auto read_cover = tags::read_cover_from_bytes(*covered);
    ASSERT_TRUE(read_cover.has_value()) << read_cover.error();
    EXPECT_EQ(*read_cover, cover);
    auto all = tags::read_tags_from_bytes(*covered);
    ASSERT_TRUE(all.has_value());
    ASSERT_TRUE(all->all_images);
    EXPECT_EQ(all->all_images->size(), 3u);
  }
}

}  // namespace
