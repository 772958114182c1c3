// The engine's entry points: the container table, the parse of a detected
// format, the tag store of the write core, and the save that writes every
// tag of a parse back as a layout of the original content.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "byte_source.h"
#include "container.h"
#include "layout.h"
#include "parsed_audio.h"
#include "tag_error.h"
#include "write_settings.h"

namespace audio {

// The row of `format`.
const Container& container_for(AudioFormat format);

// The tag format that every operation reads, writes and clears.
TagFormat primary_tag_format(AudioFormat format);
// Whether `audio` can carry a tag of `tag` at all.
bool supports_tag_format(AudioFormat audio, TagFormat tag);
std::string_view audio_format_name(AudioFormat format);  // "Mpeg", "Aac", ...

std::expected<ParsedAudio, ParseError> parse_audio(ByteSource& source, AudioFormat format);

// Stores `tag` into `parsed`: dropped when the audio format does not support
// its TagFormat; otherwise a tag of the same format is taken out of the list
// (and returned) and the new one is appended at the end.
std::optional<GenericTag> store_tag(ParsedAudio& parsed, GenericTag tag);

// Writes every tag of `parsed` over `original`, one pass per tag in list
// order: each pass detects the format of the content that the earlier
// passes left, checks that it carries the tag, and lays the row's splices
// over it. `original` is only read. Stops at the first failure. A result
// that would not detect and parse as the same format again is refused
// (a Format error of that format).
std::expected<Layout, TagError> save_tags_to(const ParsedAudio& parsed, ByteSource& original,
                                             const WriteSettings& settings);

}  // namespace audio
