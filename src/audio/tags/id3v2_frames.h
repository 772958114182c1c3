// The layout that the ID3v2 reader (id3v2_read.cc) and writer
// (id3v2_write.cc) share: the flags of the tag header and of frames in the
// 2.3 and 2.4 layouts, the text encoding bytes, big-endian and synchsafe
// numbers, frame IDs, and the 2.4 IDs of older frames. Private to those two
// files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../bytes.h"

namespace audio::id3v2::detail {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kSynchsafeLimit = std::uint64_t{1} << 28;
inline constexpr std::size_t kFrameHeaderSize = 10;  // 2.3 and 2.4
inline constexpr std::size_t kFrameHeaderSize22 = 6;

// Tag header flags.
inline constexpr std::uint8_t kTagUnsynchronisation = 0x80;
inline constexpr std::uint8_t kTagExtendedHeader = 0x40;  // 2.3 and 2.4
inline constexpr std::uint8_t kTagCompression22 = 0x40;   // 2.2 only

// Frame flags in the 2.3 layout.
inline constexpr std::uint16_t k23TagAlterPreservation = 0x8000;
inline constexpr std::uint16_t k23FileAlterPreservation = 0x4000;
inline constexpr std::uint16_t k23ReadOnly = 0x2000;
inline constexpr std::uint16_t k23Compression = 0x0080;
inline constexpr std::uint16_t k23Encryption = 0x0040;
inline constexpr std::uint16_t k23Grouping = 0x0020;

// Frame flags in the 2.4 layout.
inline constexpr std::uint16_t k24TagAlterPreservation = 0x4000;
inline constexpr std::uint16_t k24FileAlterPreservation = 0x2000;
inline constexpr std::uint16_t k24ReadOnly = 0x1000;
inline constexpr std::uint16_t k24Grouping = 0x0040;
inline constexpr std::uint16_t k24Compression = 0x0008;
inline constexpr std::uint16_t k24Encryption = 0x0004;
inline constexpr std::uint16_t k24Unsynchronisation = 0x0002;
inline constexpr std::uint16_t k24DataLength = 0x0001;

// Text encoding bytes.
inline constexpr std::uint8_t kLatin1 = 0;
inline constexpr std::uint8_t kUtf16 = 1;
inline constexpr std::uint8_t kUtf16Be = 2;
inline constexpr std::uint8_t kUtf8 = 3;

// ----- Bytes -----

inline std::uint32_t read_be(Bytes b, std::size_t at, std::size_t width) {
  return load_be(b.subspan(at), width);
}

inline bool is_synchsafe(Bytes b, std::size_t at) {
  for (std::size_t i = 0; i < 4; ++i) {
    if ((b[at + i] & 0x80) != 0) return false;
  }
  return true;
}

inline std::uint32_t read_synchsafe(Bytes b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 7) | (b[at + i] & 0x7F);
  return v;
}

// ----- Frame IDs -----

inline bool is_id_char(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

inline bool is_frame_id(Bytes b) {
  return !b.empty() && std::all_of(b.begin(), b.end(), is_id_char);
}

inline bool is_frame_id(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
           return is_id_char(static_cast<std::uint8_t>(c));
         });
}

// The 2.4 ID of a frame of `version` (2, 3 or 4), or empty when the frame
// has no 2.4 form and is dropped.
std::string_view frame_id_24(std::uint8_t version, std::string_view id);

}  // namespace audio::id3v2::detail
