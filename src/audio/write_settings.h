// The fixed options of every save.
#pragma once

#include <cstdint>

namespace audio {

struct WriteSettings {
  // Zero bytes behind a new ID3v2 tag, counted in its size, and the length
  // of the padding block that a FLAC file without a final one gets.
  std::uint32_t preferred_padding = 1024;
  // Items of an old APE tag marked read-only stay in the new one.
  bool respect_read_only_ape_items = true;
  // The ID3v2 chunk of WAV and AIFF files is written as "ID3 ", not "id3 ".
  bool uppercase_id3_chunk = true;
};

}  // namespace audio
