// Parsing an audio source into ParsedAudio, and the save that writes every
// tag of it back.
//
// parse_audio dispatches to the container parser of the detected format. The
// save runs one pass per tag, in list order: detect the format of the
// current content again, check that it can carry the tag, and let the
// writer for that pair rebuild the content in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "byte_source.h"
#include "generic_tag.h"
#include "tag_error.h"

namespace audio {

// The fixed options of every save.
struct WriteSettings {
  std::uint32_t preferred_padding = 1024;
  bool respect_read_only_ape_items = true;
  bool uppercase_id3_chunk = true;
  int id3v2_version = 4;
};

std::expected<ParsedAudio, ParseError> parse_audio(ByteSource& source,
                                                   std::optional<AudioFormat> format);

// Writes every tag of `parsed` into `content`, which holds the whole audio
// file and is replaced by the new content. Stops at the first failure; the
// passes before it have already changed `content`.
std::expected<void, TagError> save_tags_to(const ParsedAudio& parsed,
                                           std::vector<std::uint8_t>& content,
                                           const WriteSettings& settings);

}  // namespace audio
