#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "audio/containers/aac.h"
#include "audio/containers/mpeg.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using audio::containers::adts_frame_length;
using audio::containers::is_adts_header;
using audio::containers::is_mpeg_frame_header;
using audio::containers::mpeg_frame_length;

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(MpegFrameLength, FromTheHeaderOfEachVersionAndLayer) {
  struct Case {
    Bytes header;
    std::uint32_t length;
  };
  const Case cases[] = {
      {{0xFF, 0xFB, 0x90, 0x00}, 417},  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
      {{0xFF, 0xFB, 0x92, 0x00}, 418},  // the same, padded
      {{0xFF, 0xFB, 0x94, 0x00}, 384},  // 48 kHz
      {{0xFF, 0xFD, 0x84, 0x00}, 384},  // layer II, 128 kbit/s (index 8), 48 kHz
      {{0xFF, 0xFF, 0x44, 0x00}, 128},  // layer I, 128 kbit/s (index 4), 48 kHz
      {{0xFF, 0xFF, 0x46, 0x00}, 132},  // the same, padded: one slot of 4 bytes
      {{0xFF, 0xF3, 0x80, 0x00}, 208},  // MPEG-2 layer III, 64 kbit/s, 22.05 kHz
      {{0xFF, 0xE3, 0x18, 0x00}, 72},   // MPEG-2.5 layer III, 8 kbit/s, 8 kHz
      {{0xFF, 0xFB, 0x00, 0x00}, 4},    // free format: no length in the header
      {{0xFF, 0xFB, 0xF0, 0x00}, 4},    // bitrate index 15: no frame
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mpeg_frame_length(c.header), c.length)
        << std::hex << int{c.header[1]} << " " << int{c.header[2]};
  }
}

// The frames of real encoder output lie end to end: each length leads to
// the next header, and the last one to the end of the audio.
TEST(MpegFrameLength, FramesOfEncodedFilesFollowEachOther) {
  struct Case {
    const char* file;
    std::size_t header_size;
    bool (*is_header)(std::span<const std::uint8_t>);
    std::uint64_t (*length)(std::span<const std::uint8_t>);
  };
  const Case cases[] = {
      {"mpeg/no-tags.mp3", 4, is_mpeg_frame_header, mpeg_frame_length},
      {"aac/no-tags.aac", 7, is_adts_header, adts_frame_length},
  };
  for (const Case& c : cases) {
    const Bytes file = fixture(c.file);
    ASSERT_GT(file.size(), c.header_size) << c.file;
    std::span<const std::uint8_t> bytes(file);
    std::size_t at = 0;
    int frames = 0;
    while (at < file.size()) {
      ASSERT_LE(c.header_size, file.size() - at) << c.file << " at " << at;
      ASSERT_TRUE(c.is_header(bytes.subspan(at, c.header_size))) << c.file << " at " << at;
      at += c.length(bytes.subspan(at, c.header_size));
      ++frames;
    }
    EXPECT_EQ(at, file.size()) << c.file;
    EXPECT_GT(frames, 2) << c.file;
  }
}

}  // namespace
