// Musepack: an optional leading ID3v2 tag, the stream (SV7: "MP+" and a
// 28-byte header; SV8: "MPCK" and packets, the stream header "SH" first),
// then an APE tag and an ID3v1 block. Musepack decoders do not expect an
// ID3v2 tag: one is never written.
#include <array>

#include "../bytes.h"
#include "../tags/id3v2.h"
#include "rows.h"
#include "tag_blocks.h"
#include "tagged_stream.h"

namespace audio::containers {

namespace {

constexpr std::size_t kSv7HeaderSize = 28;
// "MPCK" and the stream header packet, which takes 13 to 20 bytes as
// encoders write it; the window allows some growth.
constexpr std::size_t kWindow = 32;

// The CRC-32 of zlib and PNG (reflected, polynomial 0xEDB88320), which
// guards the SV8 stream header.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// SV7 (7.0 and 7.1): the header's first word after the frame count holds
// the highest band used, below 32.
std::optional<std::uint64_t> sv7_header_length(std::span<const std::uint8_t> b) {
  Reader r(b);
  if (!r.consume("MP+")) return std::nullopt;
  auto version = r.u8();
  if (!r.skip(4)) return std::nullopt;  // frame count
  auto flags = r.le32();
  if (!flags || (*version & 0x0F) != 7 || ((*flags >> 24) & 0x3F) >= 32) return std::nullopt;
  if (b.size() < kSv7HeaderSize) return std::nullopt;
  return kSv7HeaderSize;
}

// SV8: the "SH" packet right behind "MPCK". A packet is a two-letter key,
// its size (counting key and size field) as a varint, and the payload; the
// stream header's payload is a CRC-32 of the rest, stream version 8, the
// sample count and the beginning silence (varints), then the sample rate
// index (below 4), the band count, the channel count and more bits.
std::optional<std::uint64_t> sv8_header_length(std::span<const std::uint8_t> b) {
  Reader r(b);
  if (!r.consume("MPCK") || !r.consume("SH")) return std::nullopt;
  const std::size_t key_at = 4;
  auto size = r.varint();
  if (!size) return std::nullopt;
  const std::uint64_t head = r.offset() - key_at;
  if (*size < head + 4 || *size - head > r.remaining()) return std::nullopt;
  Reader payload(*r.take(*size - head));
  auto crc = payload.be32();
  if (!crc || crc32(payload.rest()) != *crc) return std::nullopt;
  auto version = payload.u8();
  auto samples = payload.varint();
  auto silence = payload.varint();
  auto rate_and_bands = payload.u8();
  auto channels_and_more = payload.u8();
  if (!version || !samples || !silence || !rate_and_bands || !channels_and_more)
    return std::nullopt;
  if (*version != 8 || (*rate_and_bands >> 5) >= 4) return std::nullopt;
  return key_at + *size;
}

std::optional<std::uint64_t> header_length(std::span<const std::uint8_t> b) {
  return has_signature(b, 0, "MPCK") ? sv8_header_length(b) : sv7_header_length(b);
}

constexpr TaggedStream kStream{
    AudioFormat::Musepack,    kWindow,           header_length,
    /*search_junk=*/false,    /*with_ape=*/true, "no Musepack stream header behind the tags",
    /*follows=*/nullptr, /*whole_first_unit=*/true};

// An ID3v2 tag without frames removes the leading tags; one with frames
// cannot be written, and fails the save.
std::expected<Splices, TagError> write_id3v2(ByteSource& content, const GenericTag& tag,
                                             const WriteSettings& settings) {
  auto rendered = id3v2::render_tag(tag, settings);
  if (!rendered || !rendered->empty()) {
    return std::unexpected(TagError::of(TagError::Kind::UnsupportedTag));
  }
  return strip_leading_id3v2(content, tag, settings);
}

constexpr TagPlacement kTags[] = {
    {TagFormat::ID3v2, write_id3v2},
    {TagFormat::ID3v1, write_trailing_id3v1},
    {TagFormat::APE, write_stream_ape_of<kStream>},
};

}  // namespace

const Container kMusepackContainer = {AudioFormat::Musepack, "Mpc", TagFormat::APE, kTags,
                                      parse_stream<kStream>};

}  // namespace audio::containers
