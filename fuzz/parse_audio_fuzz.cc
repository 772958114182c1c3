// Fuzzes the whole engine path that every operation takes: detection, the
// container parse with its tags, and a save of what was parsed. A save that
// succeeds must leave content that detects as the same format and parses
// again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/detect.h"
#include "audio/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  audio::MemorySource source(bytes);
  auto detected = audio::detect_audio_format(source);
  if (!detected || !*detected) return 0;
  auto parsed = audio::parse_audio(source, **detected);
  if (!parsed) return 0;
  audio::MemorySource original(bytes);
  auto layout = audio::save_tags_to(*parsed, original, audio::WriteSettings{});
  if (!layout) return 0;
  std::vector<std::uint8_t> content = layout->materialize(bytes);
  audio::MemorySource again(content);
  auto redetected = audio::detect_audio_format(again);
  if (!redetected || !*redetected || **redetected != parsed->format ||
      !audio::parse_audio(again, **redetected)) {
    std::fprintf(stderr, "a successful save left content that does not parse again\n");
    std::abort();
  }
  return 0;
}
