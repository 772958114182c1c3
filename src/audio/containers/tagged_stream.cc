#include "tagged_stream.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "../bytes.h"
#include "../detect.h"
#include "tag_blocks.h"

namespace audio::containers {

namespace {


// Formats that detection's signature rule does not name (or names only for
// some of their codecs) whose data can hold frame syncs of MPEG or ADTS
// within the junk allowance: PCM samples, a wrapped MP3 stream, packets of
// another codec. A content behind the tags that opens with one of these is
// that format, whatever the frame search would find in it.
struct Signature {
  std::size_t at;
  std::string_view magic;
};
constexpr std::string_view kWave64{"riff\x2E\x91\xCF\x11", 8};
constexpr std::string_view kAsf{"\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8};
constexpr Signature kOtherFormats[] = {
    {0, "RIFF"}, {0, "RIFX"}, {0, "RF64"}, {0, "BW64"}, {0, kWave64},  // RIFF and its kin
    {0, "FORM"}, {0, "OggS"},                                        // IFF, Ogg of any codec
    {0, "\x1A\x45\xDF\xA3"},                                        // Matroska, WebM
    {0, kAsf}, {0, "caff"}, {0, ".snd"}, {0, "#!AMR"},                // ASF, CAF, AU, AMR
    {0, "OFR "}, {0, "TTA1"}, {0, "ajkg"}, {0, "DSD "}, {0, "FRM8"},  // OptimFROG, TTA, Shorten, DSD
    {0, "\x0B\x77"},                                                  // AC-3, E-AC-3
    {0, "Extended Module: "}, {0, "IMPM"}, {44, "SCRM"},              // XM, IT, S3M
    {1080, "M.K."}, {1080, "M!K!"}, {1080, "FLT4"}, {1080, "FLT8"},   // ProTracker and kin
    {1080, "4CHN"}, {1080, "6CHN"}, {1080, "8CHN"},
};
constexpr std::size_t kOtherFormatsReach = 1084;

// Whether the content at `at` opens like another format: one that
// detection's signature rule gives (a save that removes the tags in front
// would turn the file into that format) or, for a stream of frames, one of
// the formats above.
std::expected<bool, IoError> opens_like_another_format(ByteSource& source, std::uint64_t at,
                                                       const TaggedStream& stream) {
  auto head = source.read_at(at, stream.search_junk ? kOtherFormatsReach : kSignatureBytes);
  if (!head) return std::unexpected(head.error());
  if (auto other = signature_format(*head); other && *other != stream.format) return true;
  if (!stream.search_junk) return false;
  return std::any_of(std::begin(kOtherFormats), std::end(kOtherFormats),
                     [&](const Signature& s) { return has_signature(*head, s.at, s.magic); });
}

// Whether the unit of `length` bytes whose header is `header` at `at` is
// followed by the next one where its length says, as `stream.follows`
// judges; a successor that could not begin before `until` is not asked for.
std::expected<bool, IoError> confirmed(ByteSource& source, std::uint64_t at,
                                       std::span<const std::uint8_t> header, std::uint64_t length,
                                       std::uint64_t until, const TaggedStream& stream) {
  if (stream.follows == nullptr) return true;
  const std::uint64_t next = at + length;
  if (next > until || until - next < stream.header_size) return true;
  auto successor = source.read_at(next, stream.header_size);
  if (!successor) return std::unexpected(successor.error());
  return successor->size() == stream.header_size && stream.follows(header, *successor);
}

// The first unit whose header lies in [from, until), at `from` or within
// the junk allowance behind it where the stream allows junk; nullopt when
// there is none.
std::expected<std::optional<AudioStart>, IoError> find_first_unit(ByteSource& source,
                                                                  std::uint64_t from,
                                                                  std::uint64_t until,
                                                                  const TaggedStream& stream) {
  if (until < from || until - from < stream.header_size) return std::nullopt;
  const std::uint64_t reach =
      std::min<std::uint64_t>(stream.search_junk ? kJunkAllowance : 0, until - from - stream.header_size);
  auto window = source.read_at(from, reach + stream.header_size);
  if (!window) return std::unexpected(window.error());
  std::span<const std::uint8_t> bytes(*window);
  for (std::size_t i = 0; i + stream.header_size <= bytes.size() && i <= reach; ++i) {
    auto header = bytes.subspan(i, stream.header_size);
    const std::optional<std::uint64_t> length = stream.unit(header);
    if (!length) continue;
    auto believed = confirmed(source, from + i, header, *length, until, stream);
    if (!believed) return std::unexpected(believed.error());
    if (*believed) return AudioStart{from + i, from + i + *length};
  }
  return std::nullopt;
}

}  // namespace

std::expected<ParsedAudio, ParseError> parse_tagged_stream(ByteSource& source,
                                                           const TaggedStream& stream) {
  auto size = source.size();
  if (!size) return std::unexpected(ParseError::io(size.error()));
  auto leading = read_leading_id3v2(source);
  if (!leading) return std::unexpected(leading.error());
  auto other = opens_like_another_format(source, leading->end, stream);
  if (!other) return std::unexpected(ParseError::io(other.error()));
  if (*other) return std::unexpected(ParseError{"the content behind the tags is of another format"});
  auto layout = locate_trailing_tags(source, *size, leading->end, stream.with_ape);
  if (!layout) return std::unexpected(ParseError::io(layout.error()));
  std::uint64_t audio_from = leading->end;
  if (stream.with_ape) {
    auto leading_ape = locate_leading_ape(source, leading->end, *layout);
    if (!leading_ape) return std::unexpected(ParseError::io(leading_ape.error()));
    if (*leading_ape) audio_from = (*leading_ape)->end;
  }
  auto unit = find_first_unit(source, audio_from, layout->start(), stream);
  if (!unit) return std::unexpected(ParseError::io(unit.error()));
  if (!*unit && layout->ape) {
    // An APE footer that claims the bytes where the audio must begin is
    // damage, not a tag: the audio is looked for up to the ID3v1 block, and
    // the APE tag is then no tag (it begins before the first unit ends).
    unit = find_first_unit(source, audio_from, layout->id3v1_start, stream);
    if (!unit) return std::unexpected(ParseError::io(unit.error()));
  }
  if (!*unit && layout->id3v1_start < *size) {
    // A "TAG" 128 bytes before the end that lies where the audio must begin
    // is audio, not an ID3v1 block (a stream of a few bytes): the first unit
    // is looked for up to the end, and the block is then none (it begins
    // inside that unit).
    unit = find_first_unit(source, audio_from, *size, stream);
    if (!unit) return std::unexpected(ParseError::io(unit.error()));
  }
  if (!*unit) return std::unexpected(ParseError{stream.no_audio});
  const AudioStart audio = **unit;
  if (stream.whole_first_unit && audio.end > *size) {
    return std::unexpected(ParseError{"the first unit runs past the end"});
  }
  auto trailing = read_trailing_tags(source, *layout, audio);
  if (!trailing) return std::unexpected(trailing.error());

  ParsedAudio parsed{stream.format, {}};
  if (leading->tag) parsed.tags.push_back(std::move(*leading->tag));
  if (trailing->id3v1) parsed.tags.push_back(std::move(*trailing->id3v1));
  if (trailing->ape) parsed.tags.push_back(std::move(*trailing->ape));
  return parsed;
}

std::expected<std::optional<AudioStart>, IoError> find_audio_start(ByteSource& source,
                                                                   const TaggedStream& stream) {
  auto size = source.size();
  if (!size) return std::unexpected(size.error());
  auto from = leading_id3v2_end(source);
  if (!from) return std::unexpected(from.error());
  return find_first_unit(source, *from, *size, stream);
}

std::expected<Splices, TagError> write_stream_ape(ByteSource& content, const GenericTag& tag,
                                                  const WriteSettings& settings,
                                                  const TaggedStream& stream) {
  auto audio = find_audio_start(content, stream);
  if (!audio) return std::unexpected(TagError::io_error(audio.error()));
  if (!*audio) return std::unexpected(TagError::format_error(stream.format, stream.no_audio));
  return write_trailing_ape_behind(content, tag, settings, (*audio)->end);
}

}  // namespace audio::containers
