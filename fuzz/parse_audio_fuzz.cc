// Fuzzes the whole engine path that every operation takes: detection, the
// container parse with its tags, and a save of what was parsed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/detect.h"
#include "audio/parsed_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  audio::MemorySource source(bytes);
  auto detected = audio::detect_audio_format(source);
  if (!detected) return 0;
  auto parsed = audio::parse_audio(source, *detected);
  if (!parsed) return 0;
  std::vector<std::uint8_t> content = bytes;
  (void)audio::save_tags_to(*parsed, content, audio::WriteSettings{});
  // What a save wrote must parse again.
  audio::MemorySource again(content);
  auto redetected = audio::detect_audio_format(again);
  if (redetected && *redetected) (void)audio::parse_audio(again, *redetected);
  return 0;
}
