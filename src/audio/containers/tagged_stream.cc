#include "tagged_stream.h"

#include "tag_blocks.h"

namespace audio::containers {

namespace {

// The offset of the first unit at `from`, or within the junk allowance
// behind it where the stream allows junk; nullopt when there is none.
std::expected<std::optional<std::uint64_t>, IoError> find_first_unit(ByteSource& source,
                                                                     std::uint64_t from,
                                                                     const TaggedStream& stream) {
  const std::uint64_t reach = stream.search_junk ? kJunkAllowance : 0;
  auto window = source.read_at(from, reach + stream.header_size);
  if (!window) return std::unexpected(window.error());
  std::span<const std::uint8_t> bytes(*window);
  for (std::size_t i = 0; i + stream.header_size <= bytes.size() && i <= reach; ++i) {
    if (stream.is_start(bytes.subspan(i, stream.header_size))) return from + i;
  }
  return std::nullopt;
}

ParseError io_failure(const IoError& error) { return ParseError{describe_io_error(error)}; }

}  // namespace

std::expected<ParsedAudio, ParseError> parse_tagged_stream(ByteSource& source,
                                                           const TaggedStream& stream) {
  auto size = source.size();
  if (!size) return std::unexpected(io_failure(size.error()));
  auto leading = read_leading_id3v2(source, *size);
  if (!leading) return std::unexpected(leading.error());
  auto unit = find_first_unit(source, leading->end, stream);
  if (!unit) return std::unexpected(io_failure(unit.error()));
  if (!*unit) return std::unexpected(ParseError{stream.no_audio});
  auto header = source.read_at(**unit, stream.header_size);
  if (!header) return std::unexpected(io_failure(header.error()));
  const AudioStart audio{**unit, **unit + stream.unit_length(*header)};
  if (stream.whole_first_unit && audio.end > *size) {
    return std::unexpected(ParseError{"the first unit runs past the end"});
  }
  auto trailing = read_trailing_tags(source, *size, audio, stream.with_ape);
  if (!trailing) return std::unexpected(trailing.error());

  ParsedAudio parsed{stream.format, {}};
  if (leading->tag) parsed.tags.push_back(std::move(*leading->tag));
  if (trailing->id3v1) parsed.tags.push_back(std::move(*trailing->id3v1));
  if (trailing->ape) parsed.tags.push_back(std::move(*trailing->ape));
  return parsed;
}

std::expected<std::optional<AudioStart>, IoError> find_audio_start(ByteSource& source,
                                                                   const TaggedStream& stream) {
  auto from = leading_id3v2_end(source);
  if (!from) return std::unexpected(from.error());
  auto unit = find_first_unit(source, *from, stream);
  if (!unit) return std::unexpected(unit.error());
  if (!*unit) return std::optional<AudioStart>{};
  auto header = source.read_at(**unit, stream.header_size);
  if (!header) return std::unexpected(header.error());
  return AudioStart{**unit, **unit + stream.unit_length(*header)};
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
