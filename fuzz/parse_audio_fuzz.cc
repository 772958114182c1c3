// Fuzzes the whole path that every operation takes over bytes: detection,
// the container parse with its tags, and the saves. Whatever a read
// accepts, a save of it as parsed, a write of a fixed record and a clear
// must each either fail or leave content of the same format that reads
// again: with the record's values after the write, with no values after
// the clear (where the primary tag is an APE tag, whose read-only items
// keep their values, only that it reads again).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/detect.h"
#include "audio/engine.h"
#include "util/tag_cores.h"
#include "fuzz_check.h"

namespace {

using tags::AudioTags;
using tags::Bytes;


const AudioTags& record() {
  static const AudioTags kRecord = [] {
    AudioTags r;
    r.title = "Fuzz Title";
    r.artists = std::vector<std::string>{"First Artist", "Second Artist"};
    r.album = "Fuzz Album";
    r.year = 1999;
    r.genre = "Jazz";
    r.track = tags::Position{3, 12};
    r.album_artists = std::vector<std::string>{"Album Artist"};
    r.comment = "fuzz comment";
    r.disc = tags::Position{1, 2};
    // The PNG signature and the start of a header chunk: enough for the
    // content-type sniffer.
    r.image = tags::Image{{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'},
                          tags::ApiAudioImageType::CoverFront,
                          std::nullopt,
                          std::nullopt};
    return r;
  }();
  return kRecord;
}

std::optional<audio::AudioFormat> format_of(const Bytes& bytes) {
  audio::MemorySource source(bytes);
  auto detected = audio::detect_audio_format(source);
  if (!detected) fail("detection failed on memory");
  return *detected;
}

bool holds_record(const AudioTags& back) {
  const AudioTags& r = record();
  return back.title == r.title && back.artists == r.artists && back.album == r.album &&
         back.year == r.year && back.genre == r.genre && back.track == r.track &&
         back.album_artists == r.album_artists && back.comment == r.comment &&
         back.disc == r.disc && back.image && back.image->data == r.image->data;
}

// What a clear leaves: no value. A container whose primary tag cannot be
// left out (an Ogg stream's comment packet) keeps an empty one, whose
// artist lists read as empty rather than absent.
bool holds_nothing(const AudioTags& back) {
  auto empty = [](const std::optional<std::vector<std::string>>& list) { return !list || list->empty(); };
  return !back.title && empty(back.artists) && !back.album && !back.year && !back.genre &&
         !back.track && empty(back.album_artists) && !back.comment && !back.disc && !back.image &&
         !back.all_images;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes bytes(data, data + size);
  auto format = format_of(bytes);
  if (!format) return 0;
  audio::MemorySource source(bytes);
  auto parsed = audio::parse_audio(source, *format);
  if (!parsed) return 0;
  if (!tags::read_tags_from_bytes(bytes)) fail("a parse that succeeded fails as a read");

  // The tags as they were read, saved again.
  audio::MemorySource original(bytes);
  if (auto layout = audio::save_tags_to(*parsed, original, audio::WriteSettings{})) {
    Bytes content = layout->materialize(bytes);
    if (format_of(content) != format || !tags::read_tags_from_bytes(content)) {
      fail("a save of the tags as read left content that does not read again");
    }
  }

  // An APE tag's read-only items keep their values through every save, a
  // write's and a clear's alike, so only the other primary tags must hold
  // exactly what was written, and nothing after a clear.
  const bool carries_read_only = audio::primary_tag_format(*format) == audio::TagFormat::APE;
  if (auto written = tags::write_tags_into_bytes(bytes, record())) {
    if (format_of(*written) != format) fail("a write changed the detected format");
    auto back = tags::read_tags_from_bytes(*written);
    if (!back) fail("a write left content that does not read again");
    if (!carries_read_only && !holds_record(*back)) fail("a write left content that reads other values");
  }

  if (auto cleared = tags::clear_tags_in_bytes(bytes)) {
    if (format_of(*cleared) != format) fail("a clear changed the detected format");
    auto back = tags::read_tags_from_bytes(*cleared);
    if (!back) fail("a clear left content that does not read again");
    if (!carries_read_only && !holds_nothing(*back)) fail("a clear left values in the primary tag");
  }
  return 0;
}
