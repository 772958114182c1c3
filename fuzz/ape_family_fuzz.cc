// Hostile bytes through the containers whose primary tag is APE (Monkey's
// Audio, Musepack SV7 and SV8, WavPack): their stream headers, the tags
// around them, and a save of a changed primary tag. A parse must not crash
// or allocate above the limit; a save that succeeds must leave content that
// detects and parses as the same format, holds the new APE tag, and starts
// its stream with the same header bytes.
//
// A first byte below 5 picks a signature to put in front of the rest, so
// that random inputs reach every header test; any other input is taken
// whole, as the fixtures that seed the corpus are.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "audio/byte_source.h"
#include "audio/containers/tag_blocks.h"
#include "audio/detect.h"
#include "audio/engine.h"
#include "fuzz_check.h"

namespace {

using audio::AudioFormat;
using audio::MemorySource;
using Bytes = std::vector<std::uint8_t>;

// The bytes of the first unit that a save must not change, as many as the
// shortest first unit holds ("MPCK" and the smallest SV8 stream header).
constexpr std::size_t kHeaderBytes = 16;

std::uint64_t stream_start(std::span<const std::uint8_t> content) {
  MemorySource source(content);
  auto end = audio::containers::leading_id3v2_end(source);
  check(end.has_value());
  return *end;
}

void save_and_check(const Bytes& content) {
  MemorySource source(content);
  auto detected = audio::detect_audio_format(source);
  check(detected.has_value());
  if (!*detected) return;
  const AudioFormat format = **detected;
  if (format != AudioFormat::APE && format != AudioFormat::Musepack &&
      format != AudioFormat::WavPack)
    return;
  auto parsed = audio::parse_audio(source, format);
  if (!parsed) return;

  audio::GenericTag* primary = audio::find_tag(*parsed, audio::TagFormat::APE);
  if (primary == nullptr) {
    audio::store_tag(*parsed, audio::new_generic_tag(audio::TagFormat::APE));
    primary = audio::find_tag(*parsed, audio::TagFormat::APE);
  }
  check(primary != nullptr);
  audio::put_text_entry(*primary, audio::GenericKey::AlbumKey, "fuzz");
  primary->pictures.insert(
      primary->pictures.begin(),
      audio::TagPicture{audio::kRoleFrontCover, std::nullopt, "c", {0xFF, 0xD8, 0xFF}});

  MemorySource original(content);
  auto layout = audio::save_tags_to(*parsed, original, audio::WriteSettings{});
  // A Musepack file behind an ID3v2 tag with frames, or a tag the reader
  // would pass over, is refused: no check then.
  if (!layout) return;
  const Bytes saved = layout->materialize(content);
  MemorySource again(saved);
  auto redetected = audio::detect_audio_format(again);
  check(redetected && *redetected && **redetected == format);
  auto reparsed = audio::parse_audio(again, format);
  if (!reparsed) {
    std::fprintf(stderr, "a successful save left content that does not parse: %s\n",
                 reparsed.error().why.c_str());
    std::abort();
  }
  check(audio::find_tag(*reparsed, audio::TagFormat::APE) != nullptr);

  const std::uint64_t before = stream_start(content);
  const std::uint64_t after = stream_start(saved);
  check(content.size() - before >= kHeaderBytes && saved.size() - after >= kHeaderBytes);
  check(std::equal(content.begin() + before, content.begin() + before + kHeaderBytes,
                   saved.begin() + after));
}

constexpr std::string_view kSignatures[] = {"", "MAC ", "MP+\x07", "MPCK", "wvpk"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes content;
  if (data[0] < std::size(kSignatures)) {
    const std::string_view signature = kSignatures[data[0]];
    content.assign(signature.begin(), signature.end());
    content.insert(content.end(), data + 1, data + size);
  } else {
    content.assign(data, data + size);  // a real file, as the seeds are
  }
  save_and_check(content);
  // Every format's parse on the same bytes: none may crash whatever the
  // bytes hold, detected or not.
  for (AudioFormat format : {AudioFormat::APE, AudioFormat::Musepack, AudioFormat::WavPack}) {
    MemorySource source(content);
    (void)audio::parse_audio(source, format);
  }
  return 0;
}
