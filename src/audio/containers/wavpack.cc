// WavPack: a stream of "wvpk" blocks, each a 32-byte header and its
// sub-blocks, with an APE tag and an ID3v1 block at the end. The stream
// starts with its first block: WavPack files carry no ID3v2 tag.
#include "../bytes.h"
#include "rows.h"
#include "tag_blocks.h"
#include "tagged_stream.h"

namespace audio::containers {

namespace {

constexpr std::size_t kBlockHeaderSize = 32;

// The block size as the header states it (the bytes behind its size
// field), when the header is one that WavPack's own decoder accepts: a
// size that holds the rest of the header, is even and below 1 MiB; a
// stream version from 0x402 to 0x410; fewer than 0x30000 samples.
std::optional<std::uint32_t> block_size(std::span<const std::uint8_t> header) {
  Reader r(header);
  if (!r.consume("wvpk")) return std::nullopt;
  auto size = r.le32();
  auto version = r.le16();
  if (!size || !version || !r.skip(2 + 4 + 4))
    return std::nullopt;  // index and total, high and low
  auto samples = r.le32();
  if (!samples) return std::nullopt;
  if (*size < kBlockHeaderSize - 8 || *size >= (1u << 20) || *size % 2 != 0) return std::nullopt;
  if (*version < 0x402 || *version > 0x410) return std::nullopt;
  if (*samples >= 0x30000) return std::nullopt;
  return *size;
}

// A block's size field does not count the field and the "wvpk" before it.
std::optional<std::uint64_t> block_length(std::span<const std::uint8_t> header) {
  auto size = block_size(header);
  if (!size) return std::nullopt;
  return std::uint64_t{*size} + 8;
}

constexpr TaggedStream kStream{AudioFormat::WavPack,
                               kBlockHeaderSize,
                               block_length,
                               /*search_junk=*/false,
                               /*with_ape=*/true,
                               "no WavPack block at the start",
                               /*follows=*/nullptr, /*whole_first_unit=*/true};

constexpr TagPlacement kTags[] = {
    {TagFormat::ID3v1, write_trailing_id3v1},
    {TagFormat::APE, write_stream_ape_of<kStream>},
};

}  // namespace

const Container kWavPackContainer = {AudioFormat::WavPack, "WavPack", TagFormat::APE, kTags,
                                     parse_stream<kStream>};

}  // namespace audio::containers
