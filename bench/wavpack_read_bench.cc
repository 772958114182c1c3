// What a tag read of a large WavPack file touches, and how long it takes.
//
// Builds, in a temporary directory, a WavPack file of about 30 MB: the
// blocks of the committed fixture tests/fixtures/wv/tagged.wv (wavpack's
// own output) repeated, their block index and total sample count brought
// up to date, then that fixture's APE tag (with its cover) and ID3v1 block.
// Then it reads the tags, and saves a new title (detection, parse and every
// pass, without the commit), through a source that records every read, and
// prints each range read and the total; and it times reads by path. The
// program fails when a read touches anything but the first block header and
// the trailing tags.
//
// Usage: wavpack_read_bench [iterations] [fixtures-dir]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "audio/byte_source.h"
#include "audio/bytes.h"
#include "audio/detect.h"
#include "audio/engine.h"
#include "audio/tags/ape_tag.h"
#include "bench_files.h"
#include "util/tag_conversion.h"
#include "util/tag_cores.h"

namespace {

namespace fs = std::filesystem;
using bench::Bytes;
using bench::die;
using bench::load;
using bench::store;

constexpr std::size_t kFileSize = 30 * 1000 * 1000;
constexpr std::size_t kBlockHeaderSize = 32;

struct Built {
  Bytes file;
  std::uint64_t first_block_end = 0;
  std::uint64_t tags_start = 0;  // the APE tag, then the ID3v1 block
};

// The fixture's blocks, repeated to the size, and its trailing tags.
Built build(const fs::path& fixtures) {
  const Bytes fixture = load(fixtures / "wv" / "tagged.wv");
  audio::MemorySource source(fixture);
  auto found = audio::ape::find_trailing_tag(source);
  if (!found || !*found || !audio::has_signature(fixture, 0, "wvpk"))
    die("wv/tagged.wv is no tagged WavPack file");
  const audio::ape::TagLocation* ape = &**found;
  const Bytes blocks(fixture.begin(), fixture.begin() + static_cast<std::ptrdiff_t>(ape->start));
  const Bytes tags(fixture.begin() + static_cast<std::ptrdiff_t>(ape->start), fixture.end());

  // The block lengths and sample counts of the fixture's stream.
  std::vector<std::pair<std::size_t, std::uint32_t>> stream;  // (offset, samples)
  for (std::size_t at = 0; at + kBlockHeaderSize <= blocks.size();) {
    stream.emplace_back(at, audio::load_le32(std::span(blocks).subspan(at + 20)));
    at += 8 + audio::load_le32(std::span(blocks).subspan(at + 4));
  }
  std::uint64_t samples_per_copy = 0;
  for (auto [at, samples] : stream) samples_per_copy += samples;
  const std::size_t copies = kFileSize / blocks.size() + 1;
  const std::uint64_t total = samples_per_copy * copies;

  Built out;
  out.file.reserve(copies * blocks.size() + tags.size());
  std::uint64_t index = 0;
  for (std::size_t c = 0; c < copies; ++c) {
    const std::size_t base = out.file.size();
    out.file.insert(out.file.end(), blocks.begin(), blocks.end());
    for (auto [at, samples] : stream) {
      std::span<std::uint8_t> header(out.file.data() + base + at, kBlockHeaderSize);
      header[10] = static_cast<std::uint8_t>(index >> 32);
      header[11] = static_cast<std::uint8_t>(total >> 32);
      audio::store_le32(header.subspan(12), static_cast<std::uint32_t>(total));
      audio::store_le32(header.subspan(16), static_cast<std::uint32_t>(index));
      index += samples;
    }
  }
  out.first_block_end = 8 + audio::load_le32(std::span(out.file).subspan(4));
  out.tags_start = out.file.size();
  out.file.insert(out.file.end(), tags.begin(), tags.end());
  return out;
}

// A file source that notes every range read through it (bench::CountingSource
// only counts them), to show where each read went.
class RecordingFile final : public audio::ByteSource {
 public:
  explicit RecordingFile(audio::FileSource& file) : file_(file) {}
  std::expected<std::size_t, audio::IoError> read(std::span<std::uint8_t> out) override {
    const std::uint64_t at = file_.position();
    auto n = file_.read(out);
    if (n && *n > 0) reads.emplace_back(at, *n);
    return n;
  }
  std::expected<std::uint64_t, audio::IoError> seek(std::uint64_t position) override {
    return file_.seek(position);
  }
  std::uint64_t position() const override { return file_.position(); }
  std::expected<std::uint64_t, audio::IoError> size() override { return file_.size(); }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // (offset, length)

 private:
  audio::FileSource& file_;
};

}  // namespace

// Prints the reads of one step and whether each lay in the stream's start
// (the detection's 36 bytes take in the 32-byte block header) or the tags;
// true when one lay in the audio.
bool report(const char* step, const RecordingFile& recording, const Built& built) {
  std::uint64_t total = 0;
  bool in_audio = false;
  std::printf("%s\n", step);
  for (auto [at, length] : recording.reads) {
    const bool start = at + length <= 36;
    const bool tags = at >= built.tags_start;
    std::printf("  read %6llu bytes at %llu%s\n", static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(at),
                start  ? " (stream start)"
                : tags ? " (tags)"
                       : "  <- AUDIO");
    in_audio = in_audio || (!start && !tags);
    total += length;
  }
  std::printf("  %llu bytes in %zu reads\n", static_cast<unsigned long long>(total),
              recording.reads.size());
  return in_audio;
}

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path fixtures =
      argc > 2 ? fs::path(argv[2])
               : fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures";

  const Built built = build(fixtures);
  const fs::path dir =
      fs::temp_directory_path() / ("wavpack_read_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "large.wv";
  store(path, built.file);
  std::printf("file            %zu bytes: %llu-byte first block, tags from offset %llu\n",
              built.file.size(), static_cast<unsigned long long>(built.first_block_end),
              static_cast<unsigned long long>(built.tags_start));

  auto opened = audio::FileSource::open_for_reading(path.string());
  if (!opened) die("cannot open the built file");
  RecordingFile reading(*opened);
  auto first = tags::read_primary_tags(reading);
  if (!first || first->title != "Wv Title" || !first->image)
    die("the read did not give the fixture's tag");
  bool in_audio = report("a read of the tags", reading, built);

  // A save of a new title: detection, parse and every pass over the file,
  // without the commit, which copies the audio by range.
  if (!opened->seek(0)) die("cannot seek the built file");
  RecordingFile saving(*opened);
  auto detected = audio::detect_audio_format(saving);
  if (!detected || !*detected) die("the built file is not detected");
  auto parsed = audio::parse_audio(saving, **detected);
  if (!parsed) die("the built file does not parse");
  tags::AudioTags change;
  change.title = "Changed";
  tags::apply_audio_tags(change, *audio::find_tag(*parsed, audio::TagFormat::APE));
  auto layout = audio::save_tags_to(*parsed, saving, audio::WriteSettings{});
  if (!layout) die("the save failed: " + audio::describe_tag_error(layout.error()));
  in_audio = report("a save of a new title", saving, built) || in_audio;

  const std::vector<double> micros = bench::timed_path_reads(path, iterations);
  std::printf("time per read   median %.1f us, min %.1f us, max %.1f us over %d reads\n",
              micros[micros.size() / 2], micros.front(), micros.back(), iterations);

  fs::remove_all(dir);
  if (in_audio) {
    std::printf("FAIL: a read touched the audio\n");
    return 1;
  }
  return 0;
}
