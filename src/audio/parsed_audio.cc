/*
 * Connects format detection with the container parsers on the way in and with the tag writers on
 * the way out. Parsing takes a format that the caller has already determined, while saving detects
 * it from the bytes and ignores the one stored in the ParsedAudio. A save hands one content buffer
 * from pass to pass, so the order of the tags is the order in which the buffer is rewritten.
 */
#include "parsed_audio.h"

#include "containers/aac.h"
#include "containers/mpeg.h"
#include "detect.h"
#include "tags/ape_tag.h"
#include "tags/id3v1.h"
#include "tags/id3v2.h"

namespace audio {

// Takes the optional that detect_audio_format yields, so a source without a recognised format
// becomes a parse error here. An I/O error of the detection has to be handled by the caller
// beforehand.
std::expected<ParsedAudio, ParseError> parse_audio(ByteSource& source,
                                                   std::optional<AudioFormat> format) {
  if (!format) return std::unexpected(ParseError{"no format recognised"});
  switch (*format) {
    case AudioFormat::MPEG:
      return containers::parse_mpeg(source);
    case AudioFormat::AAC:
      return containers::parse_aac(source);
    default:
      return std::unexpected(ParseError{"format not read yet"});
  }
}

namespace {

// The format passed in is the detected one. It decides whether the tag is written, refused or
// taken only as an order to remove the leading tag.
std::expected<void, TagError> write_id3v2(AudioFormat audio, std::vector<std::uint8_t>& content,
                                          const GenericTag& tag, const WriteSettings& settings) {
  switch (audio) {
    case AudioFormat::AAC:
    case AudioFormat::MPEG:
      return id3v2::write_leading_tag(content, tag, settings);
    case AudioFormat::Musepack: {
      // Musepack decoders do not expect an ID3v2 tag: one with frames is
      // refused, an empty one only removes what is there.
      auto rendered = id3v2::render_tag(tag, settings);
      // Rendering comes before stripping, so both a failed rendering and a refusal leave content
      // as it was.
      if (!rendered) return std::unexpected(rendered.error());
      if (!rendered->empty()) return std::unexpected(TagError::of(TagError::Kind::UnsupportedTag));
      id3v2::strip_leading_tag(content);
      return {};
    }
    case AudioFormat::APE:
    case AudioFormat::FLAC:
      // These formats keep no ID3v2 tag: its pass removes the leading one.
      id3v2::strip_leading_tag(content);
      // Reports success even when the tag has entries; none of them reaches the content.
      return {};
    default:
      return std::unexpected(TagError::of(TagError::Kind::UnsupportedTag));
  }
}

// Only the ID3v2 branch depends on the audio format; the ID3v1 and APE writers get the content
// without it.
std::expected<void, TagError> write_pass(AudioFormat audio, std::vector<std::uint8_t>& content,
                                         const GenericTag& tag, const WriteSettings& settings) {
  switch (tag.format) {
    case TagFormat::ID3v2:
      return write_id3v2(audio, content, tag, settings);
    case TagFormat::ID3v1:
      return id3v1::write_block(content, tag);
    case TagFormat::APE:
      return ape::write_tag(content, tag, settings);
    default:
      return std::unexpected(TagError::of(TagError::Kind::UnsupportedTag));
  }
}

}  // namespace

std::expected<void, TagError> save_tags_to(const ParsedAudio& parsed,
                                           std::vector<std::uint8_t>& content,
                                           const WriteSettings& settings) {
  // With no tags in the list, the save succeeds and changes nothing. A tag without entries still
  // gets its pass.
  for (const GenericTag& tag : parsed.tags) {
    // Each pass sees the content that the passes before it left, so the
    // format is detected again every time.
    MemorySource source(content);
    auto detected = detect_audio_format(source);
    if (!detected) return std::unexpected(TagError::io_error(detected.error()));
    if (!*detected) return std::unexpected(TagError::of(TagError::Kind::NoFormat));
    // Tested against what the bytes are now: an APE tag for content detected as AAC is refused,
    // even if parsed.format says MPEG.
    if (!supports_tag_format(**detected, tag.format)) {
      return std::unexpected(TagError::of(TagError::Kind::UnsupportedTag));
    }
    if (auto written = write_pass(**detected, content, tag, settings); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace audio
