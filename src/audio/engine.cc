/*
 * Maps each audio format to its Container row and runs parsing, tag lookup and saving through that
 * table. container_for picks the row by enum value, and placement_for searches the row for the
 * writer of one tag format; the support check and the save both rest on it. save_tags_to builds up
 * a Layout over the original, one tag at a time in list order, so the order that store_tag leaves
 * is the order of writing.
 */
#include "engine.h"

#include <algorithm>
#include <array>

#include "containers/rows.h"
#include "detect.h"

namespace audio {

namespace {

// One row per AudioFormat, in enum order.
const std::array<const Container*, kAudioFormatCount> kContainers = {
    &containers::kAacContainer,      &containers::kAiffContainer,
    &containers::kMonkeysAudioContainer, &containers::kFlacContainer,
    &containers::kMpegContainer,     &containers::kMp4Container,
    &containers::kMusepackContainer, &containers::kOpusContainer,
    &containers::kOggVorbisContainer, &containers::kSpeexContainer,
    &containers::kWavContainer,      &containers::kWavPackContainer,
};

// Null means that the audio format does not carry the tag; otherwise the pointer leads into the
// row's own table.
const TagPlacement* placement_for(AudioFormat audio, TagFormat tag) {
  for (const TagPlacement& p : container_for(audio).carries) {
    if (p.format == tag) return &p;
  }
  return nullptr;
}

}  // namespace

// Indexes without a range check, so a new AudioFormat needs its row at the same position in
// kContainers.
const Container& container_for(AudioFormat format) {
  return *kContainers[static_cast<std::size_t>(format)];
}

TagFormat primary_tag_format(AudioFormat format) { return container_for(format).primary; }

bool supports_tag_format(AudioFormat audio, TagFormat tag) {
  return placement_for(audio, tag) != nullptr;
}

std::string_view audio_format_name(AudioFormat format) { return container_for(format).name; }

std::expected<ParsedAudio, ParseError> parse_audio(ByteSource& source, AudioFormat format) {
  return container_for(format).parse(source);
}

// Returns the first match. The pointer leads into `parsed.tags`, so a later store_tag can leave it
// dangling.
GenericTag* find_tag(ParsedAudio& parsed, TagFormat format) {
  auto it = std::find_if(parsed.tags.begin(), parsed.tags.end(),
                         [&](const GenericTag& t) { return t.format == format; });
  return it == parsed.tags.end() ? nullptr : &*it;
}

// The cast only reuses the search above, which changes nothing.
const GenericTag* find_tag(const ParsedAudio& parsed, TagFormat format) {
  return find_tag(const_cast<ParsedAudio&>(parsed), format);
}

// nullopt comes back both when the tag was dropped and when it was stored with no predecessor;
// supports_tag_format tells the two apart. Replacing moves a tag to the end: storing APE into
// [APE, ID3v1] leaves [ID3v1, APE].
std::optional<GenericTag> store_tag(ParsedAudio& parsed, GenericTag tag) {
  if (!supports_tag_format(parsed.format, tag.format)) return std::nullopt;
  std::optional<GenericTag> old;
  auto it = std::find_if(parsed.tags.begin(), parsed.tags.end(),
                         [&](const GenericTag& t) { return t.format == tag.format; });
  if (it != parsed.tags.end()) {
    old = std::move(*it);
    parsed.tags.erase(it);
  }
  parsed.tags.push_back(std::move(tag));
  return old;
}

std::expected<Layout, TagError> save_tags_to(const ParsedAudio& parsed, ByteSource& original,
                                             const WriteSettings& settings) {
  // With no tags in the list the loop is skipped, and the result is the original's layout, with no
  // format detected.
  auto size = original.size();
  if (!size) return std::unexpected(TagError::io_error(size.error()));
  Layout layout(*size);
  for (const GenericTag& tag : parsed.tags) {
    // Each pass sees the content that the passes before it left, so the
    // format is detected again every time.
    LayoutSource content(original, layout);
    auto detected = detect_audio_format(content);
    if (!detected) return std::unexpected(TagError::io_error(detected.error()));
    if (!*detected) return std::unexpected(TagError::of(TagError::Kind::NoFormat));
    // Goes by the format just detected, not by `parsed.format`, so a tag that store_tag accepted
    // can still be refused here.
    const TagPlacement* placement = placement_for(**detected, tag.format);
    if (placement == nullptr) return std::unexpected(TagError::of(TagError::Kind::UnsupportedTag));
    auto splices = placement->write(content, tag, settings);
    if (!splices) return std::unexpected(splices.error());
    // apply checks all splices before it changes a piece. Offsets refer to the content of this
    // pass, not to the original.
    if (!layout.apply(std::move(*splices))) {
      // A writer's splices that do not fit its own content are a fault of
      // the writer, never of the file: refuse rather than write a guess.
      return std::unexpected(TagError::format_error(std::nullopt, "internal: splices out of order"));
    }
  }
  return layout;
}

}  // namespace audio
