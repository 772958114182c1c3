/*
 * Runs the tag and cover functions of `tags` end to end, in the form that takes bytes and the form
 * that takes a path, and compares both the values they give and the exact text of their errors.
 * Most inputs start from `mpeg_frames()`, with an ID3v1 block or an APE footer appended where a
 * test needs one. Tests that need real files put them in a directory that the fixture makes before
 * each test and deletes after it. Failure tests also check what is left on disk, since a refused
 * write must neither create a file nor change one.
 */
#include "util/tag_cores.h"
#include "recording_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <utility>
#include <vector>

#include "sample_audio.h"

namespace {

using tags::AudioTags;
using tags::Bytes;
using sample_audio::mpeg_frames;

// The layout is the marker at 0, the title at 3 and zeros up to the last byte. The title is cut at
// 30 bytes, the width of its field, so a longer one cannot spill into the artist field at 33.
Bytes id3v1_block(std::string_view title) {
  Bytes block(128, 0);
  std::memcpy(block.data(), "TAG", 3);
  std::memcpy(block.data() + 3, title.data(), std::min<std::size_t>(title.size(), 30));
  block[127] = 255;
  return block;
}

// Rebuilds the system part of an error message, so that tests can compare the whole string. On
// Linux, ENOENT gives "No such file or directory (os error 2)".
std::string errno_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// A source over bytes that notes the range of every read.
class TagCores : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process get the same path, so each relies on `TearDown` having emptied it.
    dir_ = std::filesystem::temp_directory_path() / ("tag_cores_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write_file(const std::string& name, const Bytes& bytes) {
    auto path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the bytes are flushed
    // before the path is handed to the code under test.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // The stream buffer iterators copy raw bytes, white space included. A file that cannot be opened
  // gives an empty result, not an error.
  Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

TEST_F(TagCores, ReadFailureTexts) {
  EXPECT_EQ(tags::read_tags_from_path((dir_ / "missing.mp3").string()).error(),
            "Failed to open file: " + errno_text(ENOENT));
  // The explicit length of 7 keeps the NUL inside the string; built from the literal alone, the
  // path would end after "a".
  EXPECT_EQ(tags::read_tags_from_path(std::string("a\0b.mp3", 7)).error(),
            "Failed to open file: file name contained an unexpected NUL byte");
  // A directory can be opened for reading on Linux, so the read gets as far as guessing the type.
  // The write and clear forms fail at the open instead, with EISDIR.
  EXPECT_EQ(tags::read_tags_from_path(dir_.string()).error(), "Failed to guess file type");
  EXPECT_EQ(tags::read_tags_from_path(write_file("empty.mp3", {})).error(), "Failed to read audio file");
  EXPECT_EQ(tags::read_tags_from_bytes({}).error(), "Failed to read audio file");
  EXPECT_EQ(tags::read_tags_from_bytes(Bytes{'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'}).error(),
            "Failed to read audio file");
  // A frame sync pair that is no valid frame header (a reserved MPEG
  // version): detected as MPEG, then refused by the parse.
  auto reserved = tags::read_tags_from_bytes(Bytes{0xFF, 0xE8, 0x00, 0x00, 0, 0});
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error(), "Failed to read audio file");
}

TEST_F(TagCores, FileWithoutPrimaryTagReadsAllAbsent) {
  Bytes audio = mpeg_frames();
  Bytes with_v1 = audio;
  Bytes block = id3v1_block("Only in ID3v1");
  with_v1.insert(with_v1.end(), block.begin(), block.end());
  // Both inputs must give the same empty record: a title taken from the ID3v1 block would make the
  // second one differ from `AudioTags{}`.
  for (const Bytes& b : {audio, with_v1}) {
    auto record = tags::read_tags_from_bytes(b);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(*record, AudioTags{});
    EXPECT_FALSE(record->artists.has_value());
  }
}

// An APE footer whose declared size reaches back over the audio frames (a
// damaged or hostile trailer) is no tag: were it read as one, the save would
// replace it, and the audio with it, by the new APE tag.
TEST_F(TagCores, ApeFooterThatClaimsTheAudioIsNoTag) {
  AudioTags record;
  record.title = "Kept";
  auto tagged = tags::write_tags_into_bytes(mpeg_frames(), record);
  ASSERT_TRUE(tagged.has_value()) << tagged.error();
  // The written file is the new tag followed by the unchanged frames, so the difference in length
  // is the offset of the first frame.
  const std::size_t audio_start = tagged->size() - mpeg_frames().size();
  // The claimed starts are the whole file, one byte before the frames, exactly at the frames, and
  // four bytes into them.
  for (std::size_t claimed_from : {std::size_t{0}, audio_start - 1, audio_start, audio_start + 4}) {
    Bytes file = *tagged;
    // An APE size counts the footer but no header, so the tag starts at the end of the file minus
    // this size. With 1000 bytes and a claim from 200, the size is 832 and the footer ends at
    // 1032, which leads back to 200.
    const auto tag_size = static_cast<std::uint32_t>(file.size() + 32 - claimed_from);
    const char marker[] = "APETAGEX";
    file.insert(file.end(), marker, marker + 8);
    // Version, size, item count and flags go out in little-endian order. With the 8-byte marker
    // before them and 8 zero bytes after, the footer is 32 bytes long.
    for (std::uint32_t v : {2000u, tag_size, 0u, 0u}) {
      for (int shift = 0; shift < 32; shift += 8) file.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    file.insert(file.end(), 8, 0);

    record.title = "Same";
    auto written = tags::write_tags_into_bytes(file, record);
    ASSERT_TRUE(written.has_value()) << written.error();
    // Must stop the test on failure: the comparison below steps back from the end of `written` by
    // the length of frames plus footer, and a shorter result could put that before its beginning.
    ASSERT_GE(written->size(), file.size()) << "claimed from " << claimed_from;
    EXPECT_TRUE(std::equal(file.end() - 32 - static_cast<std::ptrdiff_t>(mpeg_frames().size()),
                           file.end(), written->end() - 32 - static_cast<std::ptrdiff_t>(mpeg_frames().size())))
        << "audio frames and footer stay, claimed from " << claimed_from;
    auto back = tags::read_tags_from_bytes(*written);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->title, "Same");
  }
}

TEST_F(TagCores, WriteThenReadBackBytesAndPath) {
  AudioTags record;
  record.title = "Title";
  record.artists = std::vector<std::string>{"A", "B"};
  record.year = 2023;
  record.track = tags::Position{3, 12};
  auto written = tags::write_tags_into_bytes(mpeg_frames(), record);
  ASSERT_TRUE(written.has_value()) << written.error();
  auto back = tags::read_tags_from_bytes(*written);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->title, "Title");
  // The outer parentheses keep the preprocessor from splitting the braced list into further macro
  // arguments at its commas.
  EXPECT_EQ(back->artists, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(back->year, 2023u);
  EXPECT_EQ(back->track, (tags::Position{3, 12}));

  // The same frames and record go through the path form, so the bytes result above serves as the
  // expected file content.
  const std::string path = write_file("song.mp3", mpeg_frames());
  ASSERT_TRUE(tags::write_tags_at_path(path, record).has_value());
  EXPECT_EQ(read_file(path), *written) << "path and bytes forms write the same content";
}

TEST_F(TagCores, WriteAndClearFailureTexts) {
  AudioTags record;
  record.title = "x";
  EXPECT_EQ(tags::write_tags_at_path((dir_ / "missing.mp3").string(), record).error(),
            "Failed to open file: " + errno_text(ENOENT));
  EXPECT_EQ(tags::write_tags_at_path(dir_.string(), record).error(),
            "Failed to open file: " + errno_text(EISDIR));
  EXPECT_EQ(tags::clear_tags_at_path(dir_.string()).error(),
            "Failed to open file: " + errno_text(EISDIR));
  EXPECT_EQ(tags::write_tags_into_bytes({}, record).error(), "Failed to read audio file");
  EXPECT_EQ(tags::clear_tags_in_bytes({}).error(), "Failed to read audio file");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.mp3"));
}

TEST_F(TagCores, ClearRemovesTheId3v2TagAndKeepsId3v1) {
  AudioTags record;
  record.title = "Gone";
  Bytes audio = mpeg_frames();
  Bytes block = id3v1_block("Kept");
  audio.insert(audio.end(), block.begin(), block.end());
  auto written = tags::write_tags_into_bytes(audio, record);
  ASSERT_TRUE(written.has_value()) << written.error();
  // Shows that a tag really was put in front; without this, a write that did nothing would let the
  // comparison after the clear pass.
  ASSERT_EQ(std::string(written->begin(), written->begin() + 3), "ID3");

  auto cleared = tags::clear_tags_in_bytes(*written);
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(*cleared, audio) << "no ID3v2 tag left, frames and ID3v1 block as they were";
}

TEST_F(TagCores, CoverRoundTripAndTexts) {
  // The PNG signature and three more bytes, not a decodable image. The write is given no MIME
  // type, yet the record must report image/png.
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
  auto with_cover = tags::write_cover_into_bytes(mpeg_frames(), png);
  ASSERT_TRUE(with_cover.has_value()) << with_cover.error();
  auto cover = tags::read_cover_from_bytes(*with_cover);
  ASSERT_TRUE(cover.has_value());
  EXPECT_EQ(cover->value(), png);
  auto record = tags::read_tags_from_bytes(*with_cover);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->image.has_value());
  EXPECT_EQ(record->image->mime_type, "image/png");

  // A readable file without a cover is a success that holds no value, not an error.
  EXPECT_EQ(tags::read_cover_from_bytes(mpeg_frames()).value(), std::nullopt);
  EXPECT_EQ(tags::write_cover_into_bytes({}, png).error(),
            "Failed to write cover image to buffer: Failed to read audio file");
  EXPECT_EQ(tags::read_cover_from_path((dir_ / "missing").string()).error(),
            "Failed to read file: " + errno_text(ENOENT));
  EXPECT_EQ(tags::read_cover_from_path(dir_.string()).error(),
            "Failed to read file: " + errno_text(EISDIR));
  // The cover functions say "Failed to read file" where the tag functions say "Failed to open
  // file", and they put their own prefix before a parse error.
  EXPECT_EQ(tags::write_cover_at_path((dir_ / "missing").string(), png).error(),
            "Failed to read file: " + errno_text(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing")) << "no file is created";

  const std::string not_audio = write_file("not-audio.mp3", Bytes{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(tags::write_cover_at_path(not_audio, png).error(),
            "Failed to write cover image to buffer: Failed to read audio file");
  EXPECT_EQ(read_file(not_audio), (Bytes{'h', 'e', 'l', 'l', 'o'}));

  const std::string path = write_file("cover.mp3", mpeg_frames());
  ASSERT_TRUE(tags::write_cover_at_path(path, png).has_value());
  // The second write meets a file that already has the cover, and must replace that picture, not
  // add another.
  ASSERT_TRUE(tags::write_cover_at_path(path, png).has_value());
  auto twice = tags::read_tags_from_path(path);
  ASSERT_TRUE(twice.has_value());
  ASSERT_TRUE(twice->all_images.has_value());
  EXPECT_EQ(twice->all_images->size(), 1u) << "writing the same cover twice leaves one";
}

}  // namespace
