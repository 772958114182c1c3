// What every container implements: how its tags are read, and where each
// tag format it carries is placed when the content is rebuilt around a new
// tag. The twelve rows live in engine.cc, one per AudioFormat; a container
// file defines its row and the functions it names.
//
// Every engine function is reentrant: containers keep no state, do no I/O
// beyond the ByteSource they are given, and the only shared data are
// constant tables.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "byte_source.h"
#include "bytes.h"
#include "formats.h"
#include "generic_tag.h"
#include "parsed_audio.h"
#include "tag_error.h"
#include "write_settings.h"

namespace audio {

// One save pass: the splices that put `tag` into `content`, the whole audio
// content as the earlier passes left it. A writer reads through `content`
// only what its format needs (headers, tags, metadata blocks), never the
// audio payload as a whole; a tag with nothing to write removes what the
// container allows to be removed. An I/O failure of `content` is
// TagError::io_error.
using TagWriter = std::expected<Splices, TagError> (*)(ByteSource& content, const GenericTag& tag,
                                                       const WriteSettings& settings);

struct TagPlacement {
  TagFormat format;
  TagWriter write;
};

struct Container {
  AudioFormat format;
  std::string_view name;  // "Flac": the prefix of this container's format errors
  TagFormat primary;      // what read, write and clear work on
  // What a save may write, in the order the parse lists the tags.
  std::span<const TagPlacement> carries;
  // The tags, by bounded reads: never the audio payload. A failure is
  // damage or another format ("Failed to read audio file" to callers).
  std::expected<ParsedAudio, ParseError> (*parse)(ByteSource& source);
};

}  // namespace audio
