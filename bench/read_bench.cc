// How much of a large file a tag read touches, and how long it takes.
//
// Builds, in a temporary directory, a 10 MB MP3 (real encoder frames copied
// from a committed fixture) whose leading ID3v2 tag is about 30 KB, most of
// it a front cover, and a 50 MB WAV (a fixture's samples repeated) whose
// "ID3 " chunk with the same tag sits behind its "data" chunk. Then reads
// the tags of each with tags::read_tags_from_path over and over and prints
// the bytes that each read took from the kernel (the rchar and syscr
// counters of /proc/self/io), the bytes that the engine took through a
// counting source, and the time per read. A read that loads the audio
// instead of seeking past it shows at once in the first number, so the
// program fails when a read takes 100 KB or more.
//
// Usage: read_bench [iterations] [fixtures-dir]
// With READ_BENCH_KEEP set, the generated file is left in place.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "audio/byte_source.h"
#include "util/audio_tags.h"
#include "util/tag_cores.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFileSize = 10 * 1000 * 1000;
constexpr std::size_t kWavSize = 50 * 1000 * 1000;
constexpr std::size_t kPictureSize = 30 * 1024;
constexpr std::uint64_t kReadBudget = 100 * 1024;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "read_bench: %s\n", message.c_str());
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

struct IoCounters {
  std::uint64_t rchar = 0;  // bytes returned by read-like calls
  std::uint64_t syscr = 0;  // read-like calls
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

// The counters' own reading adds to them; this is what one reading costs.
IoCounters probe_cost() {
  IoCounters a = io_counters();
  IoCounters b = io_counters();
  return {b.rchar - a.rchar, b.syscr - a.syscr};
}

// The CBR body of the ID3v1 fixture (lame, 32 kbps): whole frames, so copies
// of it one after another are a valid stream.
Bytes cbr_frames(const fs::path& fixtures) {
  Bytes body = load(fixtures / "mpeg" / "id3v1-only.mp3");
  if (body.size() < 128 + 4 || body[0] != 0xFF || (body[1] & 0xE0) != 0xE0) {
    die("mpeg/id3v1-only.mp3 does not start with an MPEG frame");
  }
  if (!std::equal(body.end() - 128, body.end() - 125, "TAG")) die("mpeg/id3v1-only.mp3 has no ID3v1 tag");
  body.resize(body.size() - 128);
  return body;
}

tags::AudioTags bench_record(const fs::path& fixtures) {
  // A real PNG header followed by noise, so the picture does not compress
  // and sniffs as PNG.
  Bytes picture = load(fixtures / "pictures" / "png-32x32.png");
  std::mt19937 rng(7);
  while (picture.size() < kPictureSize) picture.push_back(static_cast<std::uint8_t>(rng()));
  tags::Image cover{picture, tags::ApiAudioImageType::CoverFront, "image/png", "cover"};
  tags::AudioTags record;
  record.title = "Benchmark Title";
  record.artists = std::vector<std::string>{"Artist One", "Artist Two", "Artist Three"};
  record.album = "Benchmark Album";
  record.year = 2024;
  record.genre = "Electronic";
  record.track = tags::Position{3, 12};
  record.album_artists = std::vector<std::string>{"Album Artist"};
  record.comment = "A comment";
  record.disc = tags::Position{1, 2};
  record.image = cover;
  record.all_images = std::vector<tags::Image>{cover};
  return record;
}

// The tagged file: the tag is written by our own writer onto one copy of
// the frames, then more copies follow until the file is 10 MB.
Bytes bench_file(const fs::path& fixtures, const tags::AudioTags& record) {
  const Bytes frames = cbr_frames(fixtures);
  auto tagged = tags::write_tags_into_bytes(frames, record);
  if (!tagged) die("writing the tag failed: " + tagged.error());
  Bytes file = std::move(*tagged);
  while (file.size() + frames.size() <= kFileSize) file.insert(file.end(), frames.begin(), frames.end());
  return file;
}

std::size_t leading_tag_size(const Bytes& file) {
  if (file.size() < 10 || !std::equal(file.begin(), file.begin() + 3, "ID3")) return 0;
  return 10 + ((file[6] & 0x7Fu) << 21 | (file[7] & 0x7Fu) << 14 | (file[8] & 0x7Fu) << 7 | (file[9] & 0x7Fu));
}

// A 50 MB WAV: the 16-bit samples of a committed fixture (ffmpeg output)
// repeated in one "data" chunk, and the tag written by our own writer, which
// puts its "ID3 " chunk behind "data".
Bytes bench_wav(const fs::path& fixtures, const tags::AudioTags& record) {
  const Bytes small = load(fixtures / "wav" / "pcm16.wav");
  if (small.size() != 1644 || !std::equal(small.begin() + 36, small.begin() + 40, "data")) {
    die("wav/pcm16.wav is not the 16-bit fixture with its samples at offset 44");
  }
  const Bytes samples(small.begin() + 44, small.end());
  Bytes file(small.begin(), small.begin() + 44);
  while (file.size() + samples.size() <= kWavSize) file.insert(file.end(), samples.begin(), samples.end());
  auto put32 = [&](std::size_t at, std::size_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(40, file.size() - 44);
  put32(4, file.size() - 8);
  auto tagged = tags::write_tags_into_bytes(std::move(file), record);
  if (!tagged) die("writing the WAV tag failed: " + tagged.error());
  return std::move(*tagged);
}

// A file source that counts what the engine takes through it.
class CountingSource final : public audio::ByteSource {
 public:
  explicit CountingSource(audio::FileSource file) : file_(std::move(file)) {}
  std::expected<std::size_t, audio::IoError> read(std::span<std::uint8_t> out) override {
    auto n = file_.read(out);
    if (n) {
      bytes += *n;
      ++reads;
    }
    return n;
  }
  std::expected<std::uint64_t, audio::IoError> seek(std::uint64_t position) override { return file_.seek(position); }
  std::expected<std::uint64_t, audio::IoError> seek_relative(std::int64_t distance) override {
    return file_.seek_relative(distance);
  }
  std::uint64_t position() const override { return file_.position(); }
  std::expected<std::uint64_t, audio::IoError> size() override { return file_.size(); }

  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;

 private:
  audio::FileSource file_;
};

// Reads the tags of `path` once under the counters and through a counting
// source, then `iterations` times on the clock; prints what it saw and
// tells whether the read kept within the budget.
bool measure(const char* what, const fs::path& path, const tags::AudioTags& record, int iterations) {
  // Bytes read by one call, counted around the call alone.
  const IoCounters cost = probe_cost();
  const IoCounters before = io_counters();
  auto first = tags::read_tags_from_path(path.string());
  const IoCounters after = io_counters();
  if (!first) die("read failed: " + first.error());
  if (!first->image || first->image->data.size() != kPictureSize || first->title != record.title) {
    die("the read did not give back the tag that was written");
  }
  const std::uint64_t bytes_read = after.rchar - before.rchar - cost.rchar;
  const std::uint64_t read_calls = after.syscr - before.syscr - cost.syscr;

  auto opened = audio::FileSource::open_for_reading(path.string());
  if (!opened) die("cannot open " + path.string());
  CountingSource counting(std::move(*opened));
  if (!tags::read_primary_tags(counting)) die("read through the counting source failed");

  for (int i = 0; i < 5; ++i) (void)tags::read_tags_from_path(path.string());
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
  double total = 0;
  for (double m : micros) total += m;

  std::printf("%s\n", what);
  std::printf("bytes read      %llu in %llu read calls per read_tags_from_path (budget %llu)\n",
              static_cast<unsigned long long>(bytes_read), static_cast<unsigned long long>(read_calls),
              static_cast<unsigned long long>(kReadBudget));
  std::printf("through source  %llu bytes in %llu reads of the engine\n",
              static_cast<unsigned long long>(counting.bytes), static_cast<unsigned long long>(counting.reads));
  std::printf("time per read   median %.1f us, mean %.1f us, min %.1f us, max %.1f us over %d reads\n",
              micros[micros.size() / 2], total / micros.size(), micros.front(), micros.back(), iterations);
  if (bytes_read >= kReadBudget) {
    std::printf("FAIL: a read took %llu bytes, at least the %llu-byte budget\n",
                static_cast<unsigned long long>(bytes_read), static_cast<unsigned long long>(kReadBudget));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path fixtures =
      argc > 2 ? fs::path(argv[2]) : fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures";

  const tags::AudioTags record = bench_record(fixtures);
  fs::path dir = fs::temp_directory_path() / ("read_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  bool within = true;
  {
    const Bytes file = bench_file(fixtures, record);
    const fs::path path = dir / "large.mp3";
    store(path, file);
    std::printf("file            %zu bytes, leading ID3v2 tag %zu bytes, picture %zu bytes\n", file.size(),
                leading_tag_size(file), kPictureSize);
    within &= measure("MP3, the tag in front of the audio", path, record, iterations);
  }
  {
    const Bytes file = bench_wav(fixtures, record);
    const fs::path path = dir / "large.wav";
    store(path, file);
    const std::size_t data_size = file[40] | file[41] << 8 | file[42] << 16 | std::size_t{file[43]} << 24;
    std::printf("\nfile            %zu bytes, \"ID3 \" chunk of %zu bytes behind \"data\", picture %zu bytes\n",
                file.size(), file.size() - 44 - data_size, kPictureSize);
    within &= measure("WAV, the tag behind the audio", path, record, iterations);
  }
  if (std::getenv("READ_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  return within ? 0 : 1;
}
