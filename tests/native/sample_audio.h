// Audio made in code for the native tests that need real frames behind
// their tags without a fixture file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace sample_audio {

// `count` MPEG-1 layer III frames (128 kbit/s, 44.1 kHz, 417 bytes each)
// of silence.
inline std::vector<std::uint8_t> mpeg_frames(int count = 3) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> frame(417, 0);
    frame[0] = 0xFF, frame[1] = 0xFB, frame[2] = 0x90, frame[3] = 0x00;
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// An ID3v1 block with a title and no genre (255).
inline std::vector<std::uint8_t> id3v1_block(std::string_view title) {
  std::vector<std::uint8_t> block(128, 0);
  std::memcpy(block.data(), "TAG", 3);
  std::memcpy(block.data() + 3, title.data(), std::min<std::size_t>(title.size(), 30));
  block[127] = 255;
  return block;
}

}  // namespace sample_audio
