// Monkey's Audio: an optional leading ID3v2 tag, the "MAC " stream header
// (a descriptor and a header since version 3.98, one older header
// before), the seek table and the frames, then an APE tag and an ID3v1
// block. The ID3v2 tag is never written: its pass removes it.
#include "../bytes.h"
#include "rows.h"
#include "tag_blocks.h"
#include "tagged_stream.h"

namespace audio::containers {

namespace {

// The descriptor (52 bytes, as every encoder writes it) and the header
// behind it; the older header is shorter.
constexpr std::size_t kDescriptorSize = 52;
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kWindow = kDescriptorSize + kHeaderSize;

// Versions 3.00 to 4.99; the descriptor came with 3.98.
constexpr std::uint16_t kOldestVersion = 3000;
constexpr std::uint16_t kNewestVersion = 4999;
constexpr std::uint16_t kDescriptorVersion = 3980;

// Format flags of the older header.
constexpr std::uint16_t kHasPeakLevel = 4;
constexpr std::uint16_t kHasSeekElements = 16;
constexpr std::uint16_t kCreatesWavHeader = 32;

constexpr std::uint32_t kMaxChannels = 32;
constexpr std::uint32_t kMaxSampleRate = 1u << 20;

// What both headers state and every version must have right.
struct Stream {
  std::uint16_t compression = 0;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t blocks_per_frame = 0;
  std::uint32_t final_frame_blocks = 0;
  std::uint32_t total_frames = 0;
};

bool plausible(const Stream& s) {
  return s.compression >= 1000 && s.compression <= 5000 && s.compression % 1000 == 0 &&
         s.channels >= 1 && s.channels <= kMaxChannels && s.sample_rate >= 1 &&
         s.sample_rate <= kMaxSampleRate && s.total_frames >= 1 && s.final_frame_blocks >= 1 &&
         s.final_frame_blocks <= s.blocks_per_frame;
}

// Since 3.98: the descriptor names the length of every part in front of
// the frames.
std::optional<std::uint64_t> length_with_descriptor(std::span<const std::uint8_t> b) {
  Reader d(b);
  if (!d.skip(8)) return std::nullopt;  // "MAC ", version, padding
  auto descriptor_bytes = d.le32();
  auto header_bytes = d.le32();
  auto seek_table_bytes = d.le32();
  auto wav_header_bytes = d.le32();
  if (!descriptor_bytes || !header_bytes || !seek_table_bytes || !wav_header_bytes)
    return std::nullopt;
  if (*descriptor_bytes < kDescriptorSize || *descriptor_bytes > b.size() - kHeaderSize ||
      *header_bytes < kHeaderSize) {
    return std::nullopt;
  }
  Reader h(b.subspan(*descriptor_bytes));
  auto compression = h.le16();
  h.skip(2);  // format flags
  auto blocks_per_frame = h.le32();
  auto final_frame_blocks = h.le32();
  auto total_frames = h.le32();
  auto bits = h.le16();
  auto channels = h.le16();
  auto sample_rate = h.le32();
  if (!sample_rate) return std::nullopt;  // the last read: all others succeeded
  const Stream s{*compression,      *channels,           *sample_rate,
                 *blocks_per_frame, *final_frame_blocks, *total_frames};
  if (!plausible(s) || (*bits != 8 && *bits != 16 && *bits != 24 && *bits != 32))
    return std::nullopt;
  if (*seek_table_bytes / 4 < s.total_frames) return std::nullopt;
  return std::uint64_t{*descriptor_bytes} + *header_bytes + *seek_table_bytes + *wav_header_bytes;
}

// Before 3.98: one 32-byte header, the optional peak level and seek
// element count, the stored WAV header, the seek table (and before 3.81 a
// byte per frame).
std::optional<std::uint64_t> length_of_old_header(std::span<const std::uint8_t> b,
                                                  std::uint16_t version) {
  Reader r(b);
  if (!r.skip(6)) return std::nullopt;  // "MAC ", version
  auto compression = r.le16();
  auto flags = r.le16();
  auto channels = r.le16();
  auto sample_rate = r.le32();
  auto wav_header_bytes = r.le32();
  r.skip(4);  // terminating bytes
  auto total_frames = r.le32();
  auto final_frame_blocks = r.le32();
  if (!final_frame_blocks) return std::nullopt;  // the last read: all others succeeded
  std::uint64_t length = 32;
  if (*flags & kHasPeakLevel) {
    if (!r.skip(4)) return std::nullopt;
    length += 4;
  }
  std::uint64_t seek_elements = *total_frames;
  if (*flags & kHasSeekElements) {
    auto elements = r.le32();
    if (!elements || *elements < *total_frames) return std::nullopt;
    seek_elements = *elements;
    length += 4;
  }
  std::uint32_t blocks_per_frame = 9216;
  if (version >= 3950) {
    blocks_per_frame = 73728 * 4;
  } else if (version >= 3900 || (version >= 3800 && *compression >= 4000)) {
    blocks_per_frame = 73728;
  }
  const Stream s{*compression,     *channels,           *sample_rate,
                 blocks_per_frame, *final_frame_blocks, *total_frames};
  if (!plausible(s)) return std::nullopt;
  if ((*flags & kCreatesWavHeader) == 0) length += *wav_header_bytes;
  length += 4 * seek_elements;
  if (version < 3810) length += s.total_frames;
  return length;
}

// Where the frames begin, for a stream header whose numbers are possible;
// nullopt for any other bytes.
std::optional<std::uint64_t> header_length(std::span<const std::uint8_t> b) {
  Reader r(b);
  if (!r.consume("MAC ")) return std::nullopt;
  auto version = r.le16();
  if (!version || *version < kOldestVersion || *version > kNewestVersion) return std::nullopt;
  return *version >= kDescriptorVersion ? length_with_descriptor(b)
                                        : length_of_old_header(b, *version);
}

constexpr TaggedStream kStream{
    AudioFormat::APE,         kWindow,           header_length,
    /*search_junk=*/false,    /*with_ape=*/true, "no Monkey's Audio header behind the tags",
    /*follows=*/nullptr, /*whole_first_unit=*/true};

constexpr TagPlacement kTags[] = {
    {TagFormat::ID3v2, strip_leading_id3v2},
    {TagFormat::ID3v1, write_trailing_id3v1},
    {TagFormat::APE, write_stream_ape_of<kStream>},
};

}  // namespace

const Container kMonkeysAudioContainer = {AudioFormat::APE, "Ape", TagFormat::APE, kTags,
                                          parse_stream<kStream>};

}  // namespace audio::containers
