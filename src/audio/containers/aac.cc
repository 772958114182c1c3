/*
 * Recognises AAC in ADTS framing by its frame headers and builds the format's row. parse_aac
 * leaves the parsing to parse_tagged_stream and hands it two functions: adts_frame, which turns a
 * plausible header into a frame length, and adts_frame_follows, which compares one header with an
 * earlier one. No state is kept between calls.
 */
#include "aac.h"

#include "rows.h"
#include "tag_blocks.h"
#include "tagged_stream.h"

namespace audio::containers {

bool is_adts_header(std::span<const std::uint8_t> b) {
  // The mask 0xF6 leaves out the ID bit (0x08) and the CRC bit (0x01), so 0xF1 and 0xF9 both pass,
  // while a layer other than 0 fails.
  if (b.size() < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return false;
  const unsigned sampling_index = (b[2] >> 2) & 0x0F;  // 13 to 15 are reserved
  const unsigned header_length = (b[1] & 0x01) ? 7 : 9;  // without / with CRC
  return sampling_index <= 12 && adts_frame_length(b) >= header_length;
}

std::uint64_t adts_frame_length(std::span<const std::uint8_t> b) {
  if (b.size() < 7) return 0;
  // Thirteen bits spread over three bytes: 0x01, 0x20, 0xA0 give 2048 + 256 + 5 = 2309.
  return ((b[3] & 0x03u) << 11) | (unsigned{b[4]} << 3) | (b[5] >> 5);
}

bool adts_frame_follows(std::span<const std::uint8_t> first, std::span<const std::uint8_t> next) {
  // The ID bit (byte 1), profile and sampling-frequency index (byte 2).
  return is_adts_header(next) && (next[1] & 0x08) == (first[1] & 0x08) &&
         (next[2] & 0xFC) == (first[2] & 0xFC);
}

namespace {
std::optional<std::uint64_t> adts_frame(std::span<const std::uint8_t> header) {
  if (!is_adts_header(header)) return std::nullopt;
  return adts_frame_length(header);
}
}  // namespace

std::expected<ParsedAudio, ParseError> parse_aac(ByteSource& source) {
  return parse_tagged_stream(source, TaggedStream{AudioFormat::AAC, 7, adts_frame,
                                                  /*search_junk=*/true,
                                                  /*with_ape=*/false,
                                                  "no ADTS frame behind the tags",
                                                  adts_frame_follows});
}

namespace {
constexpr TagPlacement kTags[] = {
    {TagFormat::ID3v2, write_leading_id3v2},
    {TagFormat::ID3v1, write_trailing_id3v1},
};
}  // namespace

const Container kAacContainer = {AudioFormat::AAC, "Aac", TagFormat::ID3v2, kTags, parse_aac};

}  // namespace audio::containers
