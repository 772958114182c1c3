/*
 * Recognises MPEG audio frames by their four header bytes, computes the length of each from
 * bitrate and sample rate, and describes the format to the shared tagged-stream parser. That
 * parser gets two callbacks: one accepts and measures a header, the other compares it with the
 * header right behind the frame. The container row at the end ties the parser to the writers of
 * the three tag formats.
 */
#include "mpeg.h"

#include <array>

#include "rows.h"
#include "tag_blocks.h"
#include "tagged_stream.h"

namespace audio::containers {

bool is_mpeg_frame_header(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const unsigned version = (b[1] >> 3) & 3;  // 1 is reserved
  const unsigned layer = (b[1] >> 1) & 3;    // 0 is reserved (and ADTS)
  const unsigned bitrate = b[2] >> 4;        // 15 is invalid
  const unsigned rate = (b[2] >> 2) & 3;     // 3 is reserved
  // These exclusions also keep the lookups in mpeg_frame_length in range: the bitrate rows have 15
  // columns, the rate table 3 entries, and a layer field of 0 would become layer 4.
  return version != 1 && layer != 0 && bitrate != 15 && rate != 3;
}

std::uint64_t mpeg_frame_length(std::span<const std::uint8_t> b) {
  // Kilobits per second by bitrate index, for MPEG-1 layers I, II, III and
  // for MPEG-2 and 2.5 layer I, then layers II and III.
  static constexpr std::array<std::array<std::uint16_t, 15>, 5> kBitrates = {{
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
  }};
  static constexpr std::array<std::uint32_t, 3> kMpeg1Rates = {44100, 48000, 32000};
  constexpr std::uint32_t kHeaderSize = 4;
  if (!is_mpeg_frame_header(b)) return kHeaderSize;
  const unsigned version = (b[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  // The field counts backwards: 3 is layer I, 1 is layer III.
  const unsigned layer = 4 - ((b[1] >> 1) & 3);
  const unsigned bitrate_index = b[2] >> 4;
  const unsigned padding = (b[2] >> 1) & 1;
  const bool mpeg1 = version == 3;
  const std::size_t row = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const std::uint32_t bitrate = 1000u * kBitrates[row][bitrate_index];
  if (bitrate == 0) return kHeaderSize;  // free format
  std::uint32_t rate = kMpeg1Rates[(b[2] >> 2) & 3];
  // The lower versions halve or quarter the MPEG-1 rate: 44100 becomes 22050 or 11025.
  if (!mpeg1) rate /= version == 2 ? 2 : 4;
  if (layer == 1) return (12 * bitrate / rate + padding) * 4;
  // The header FF FB 90 00 is MPEG-1 layer III, 128 kbit/s, 44100 Hz: 144 * 128000 / 44100 is 417
  // bytes, 418 with padding.
  const std::uint32_t slots = (layer == 3 && !mpeg1) ? 72 : 144;
  return slots * bitrate / rate + padding;
}

// `first` must hold at least three bytes; the length of `next` is checked before its bytes are
// compared.
bool mpeg_frame_follows(std::span<const std::uint8_t> first, std::span<const std::uint8_t> next) {
  if ((first[2] >> 4) == 0) return true;  // free format
  // Version and layer (byte 1 without the protection bit), sample rate.
  return is_mpeg_frame_header(next) && (next[1] & 0xFE) == (first[1] & 0xFE) &&
         (next[2] & 0x0C) == (first[2] & 0x0C);
}

namespace {
// Tells a rejected header from a free-format one, for both of which mpeg_frame_length gives 4.
std::optional<std::uint64_t> mpeg_frame(std::span<const std::uint8_t> header) {
  if (!is_mpeg_frame_header(header)) return std::nullopt;
  return mpeg_frame_length(header);
}
}  // namespace

std::expected<ParsedAudio, ParseError> parse_mpeg(ByteSource& source) {
  return parse_tagged_stream(source, TaggedStream{AudioFormat::MPEG, 4, mpeg_frame,
                                                  /*search_junk=*/true,
                                                  /*with_ape=*/true,
                                                  "no MPEG frame behind the tags",
                                                  mpeg_frame_follows});
}

namespace {
constexpr TagPlacement kTags[] = {
    {TagFormat::ID3v2, write_leading_id3v2},
    {TagFormat::ID3v1, write_trailing_id3v1},
    {TagFormat::APE, write_trailing_ape},
};
}  // namespace

const Container kMpegContainer = {AudioFormat::MPEG, "Mpeg", TagFormat::ID3v2, kTags, parse_mpeg};

}  // namespace audio::containers
