// What a tag read of a large WavPack file touches, and how long it takes.
//
// Builds, in a temporary directory, a WavPack file of about 30 MB: the
// blocks of the committed fixture tests/fixtures/wv/tagged.wv (wavpack's
// own output) repeated, their block index and total sample count brought
// up to date, then that fixture's APE tag (with its cover) and ID3v1 block.
// Then it reads the tags through a source that records every read, and
// prints each range read and the total; and it reads the tags by path over
// and over, printing the bytes each read took from the kernel (the rchar and
// syscr counters of /proc/self/io) and the time per read. The program fails
// when a read touches anything but the first block header and the trailing
// tags.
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
#include "audio/tags/ape_tag.h"
#include "util/tag_cores.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFileSize = 30 * 1000 * 1000;
constexpr std::size_t kBlockHeaderSize = 32;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "wavpack_read_bench: %s\n", message.c_str());
  std::exit(1);
}

Bytes load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void store(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

struct Built {
  Bytes file;
  std::uint64_t first_block_end = 0;
  std::uint64_t tags_start = 0;  // the APE tag, then the ID3v1 block
};

// The fixture's blocks, repeated to the size, and its trailing tags.
Built build(const fs::path& fixtures) {
  const Bytes fixture = load(fixtures / "wv" / "tagged.wv");
  auto ape = audio::ape::find_trailing_tag(std::span<const std::uint8_t>(fixture));
  if (!ape || !audio::has_signature(fixture, 0, "wvpk")) die("wv/tagged.wv is no tagged WavPack file");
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

// A file source that notes every range read through it.
class RecordingFile final : public audio::ByteSource {
 public:
  explicit RecordingFile(audio::FileSource file) : file_(std::move(file)) {}
  std::expected<std::size_t, audio::IoError> read(std::span<std::uint8_t> out) override {
    const std::uint64_t at = file_.position();
    auto n = file_.read(out);
    if (n && *n > 0) reads.emplace_back(at, *n);
    return n;
  }
  std::expected<std::uint64_t, audio::IoError> seek(std::uint64_t position) override {
    return file_.seek(position);
  }
  std::expected<std::uint64_t, audio::IoError> seek_relative(std::int64_t distance) override {
    return file_.seek_relative(distance);
  }
  std::uint64_t position() const override { return file_.position(); }
  std::expected<std::uint64_t, audio::IoError> size() override { return file_.size(); }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // (offset, length)

 private:
  audio::FileSource file_;
};

struct IoCounters {
  std::uint64_t rchar = 0;
  std::uint64_t syscr = 0;
};

IoCounters io_counters() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) die("cannot open /proc/self/io");
  IoCounters c;
  char name[32];
  unsigned long long value = 0;
  while (std::fscanf(f, "%31[^:]: %llu\n", name, &value) == 2) {
    if (std::string(name) == "rchar") c.rchar = value;
    if (std::string(name) == "syscr") c.syscr = value;
  }
  std::fclose(f);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path fixtures =
      argc > 2 ? fs::path(argv[2]) : fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures";

  const Built built = build(fixtures);
  const fs::path dir = fs::temp_directory_path() / ("wavpack_read_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "large.wv";
  store(path, built.file);

  auto opened = audio::FileSource::open_for_reading(path.string());
  if (!opened) die("cannot open the built file");
  RecordingFile recording(std::move(*opened));
  auto first = tags::read_primary_tags(recording);
  if (!first || first->title != "Wv Title" || !first->image) die("the read did not give the fixture's tag");

  std::printf("file            %zu bytes: %llu-byte first block, tags from offset %llu\n", built.file.size(),
              static_cast<unsigned long long>(built.first_block_end),
              static_cast<unsigned long long>(built.tags_start));
  std::uint64_t total = 0;
  bool outside = false;
  for (auto [at, length] : recording.reads) {
    // The detection's 36 bytes take in the 32-byte block header.
    const bool header = at + length <= 36;
    const bool tags = at >= built.tags_start;
    std::printf("  read %6llu bytes at %llu%s\n", static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(at), header ? " (stream start)" : tags ? " (tags)" : "  <- AUDIO");
    outside = outside || (!header && !tags);
    total += length;
  }
  std::printf("bytes read      %llu in %zu reads through the source\n", static_cast<unsigned long long>(total),
              recording.reads.size());

  for (int i = 0; i < 5; ++i) (void)tags::read_tags_from_path(path.string());
  const IoCounters before = io_counters();
  const IoCounters probe = io_counters();
  (void)tags::read_tags_from_path(path.string());
  const IoCounters after = io_counters();
  const std::uint64_t cost = probe.rchar - before.rchar;
  std::printf("kernel          %llu bytes in %llu read calls per read_tags_from_path\n",
              static_cast<unsigned long long>(after.rchar - probe.rchar - cost),
              static_cast<unsigned long long>(after.syscr - probe.syscr - (probe.syscr - before.syscr)));

  std::vector<double> micros;
  micros.reserve(iterations);
  for (int i = 0; i < iterations; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto read = tags::read_tags_from_path(path.string());
    const auto stop = std::chrono::steady_clock::now();
    if (!read) die("read failed: " + read.error());
    micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("time per read   median %.1f us, min %.1f us, max %.1f us over %d reads\n", micros[micros.size() / 2],
              micros.front(), micros.back(), iterations);

  fs::remove_all(dir);
  if (outside) {
    std::printf("FAIL: a read touched the audio\n");
    return 1;
  }
  return 0;
}
