#include "tagged_stream.h"

#include <algorithm>

#include "../detect.h"
#include "tag_blocks.h"

namespace audio::containers {

namespace {

ParseError io_failure(const IoError& error) { return ParseError{describe_io_error(error)}; }

// Whether the unit whose header is `header` at `at` is followed by the next
// one where its length says, as `stream.follows` judges; a successor that
// could not begin before `until` is not asked for.
std::expected<bool, IoError> confirmed(ByteSource& source, std::uint64_t at,
                                       std::span<const std::uint8_t> header, std::uint64_t until,
                                       const TaggedStream& stream) {
  if (stream.follows == nullptr) return true;
  const std::uint64_t next = at + stream.unit_length(header);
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
    if (!stream.is_start(header)) continue;
    auto believed = confirmed(source, from + i, header, until, stream);
    if (!believed) return std::unexpected(believed.error());
    if (*believed) return AudioStart{from + i, from + i + stream.unit_length(header)};
  }
  return std::nullopt;
}

}  // namespace

std::expected<ParsedAudio, ParseError> parse_tagged_stream(ByteSource& source,
                                                           const TaggedStream& stream) {
  auto size = source.size();
  if (!size) return std::unexpected(io_failure(size.error()));
  auto leading = read_leading_id3v2(source, *size);
  if (!leading) return std::unexpected(leading.error());
  // The content behind the tags must not open like another format: a save
  // that removes the tags would turn it into that format (an ID3v2 tag in
  // front of a RIFF or Ogg file, whose bytes the frame-sync search passed
  // over, is detection's guess, not this stream).
  auto behind = source.read_at(leading->end, kSignatureBytes);
  if (!behind) return std::unexpected(io_failure(behind.error()));
  if (auto other = signature_format(*behind); other && *other != stream.format) {
    return std::unexpected(ParseError{"the content behind the tags is of another format"});
  }
  auto layout = locate_trailing_tags(source, *size, leading->end, stream.with_ape);
  if (!layout) return std::unexpected(io_failure(layout.error()));
  std::uint64_t audio_from = leading->end;
  if (stream.with_ape) {
    auto leading_ape = locate_leading_ape(source, leading->end, *layout);
    if (!leading_ape) return std::unexpected(io_failure(leading_ape.error()));
    if (*leading_ape) audio_from = (*leading_ape)->end;
  }
  auto unit = find_first_unit(source, audio_from, layout->start(), stream);
  if (!unit) return std::unexpected(io_failure(unit.error()));
  if (!*unit && layout->ape) {
    // An APE footer that claims the bytes where the audio must begin is
    // damage, not a tag: the audio is looked for up to the ID3v1 block, and
    // the APE tag is then no tag (it begins before the first unit ends).
    unit = find_first_unit(source, audio_from, layout->id3v1_start, stream);
    if (!unit) return std::unexpected(io_failure(unit.error()));
  }
  if (!*unit) return std::unexpected(ParseError{stream.no_audio});
  auto trailing = read_trailing_tags(source, *layout, **unit);
  if (!trailing) return std::unexpected(trailing.error());

  ParsedAudio parsed{stream.format, {}};
  if (leading->tag) parsed.tags.push_back(std::move(*leading->tag));
  if (trailing->id3v1) parsed.tags.push_back(std::move(*trailing->id3v1));
  if (trailing->ape) parsed.tags.push_back(std::move(*trailing->ape));
  return parsed;
}

}  // namespace audio::containers
