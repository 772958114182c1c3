// How much of a large .m4a a tag read touches, wherever its "moov" sits.
//
// Builds, in a temporary directory, a 30 MB AAC .m4a twice with ffmpeg (a
// minute of 128 kbit/s AAC copied end to end, so about 80,000 samples and a
// moov of some 400 KB, most of it the sample size table): once with moov
// before mdat (-movflags +faststart) and once after it. Each gets a 100 KB
// front cover and the usual text items through the module's own write
// core. Then each is read with tags::read_primary_tags over a byte source
// that counts every byte the read asks of the file, and with
// tags::read_tags_from_path for the time per read.
//
// A read that loads the moov whole (its sample tables) or the audio shows
// at once in the count, so the program fails when a read takes 300 KB or
// more of either file.
//
// Usage: mp4_read_bench [iterations] [fixtures-dir]; needs ffmpeg on PATH.
// With READ_BENCH_KEEP set, the generated files are left in place.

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
#include <vector>

#include "audio/byte_source.h"
#include "audio/containers/mp4_atoms.h"
#include "bench_common.h"
#include "util/audio_tags.h"
#include "util/tag_cores.h"

const char* const bench::kProgram = "mp4_read_bench";

namespace {

using bench::die;
using bench::load;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPictureSize = 100 * 1024;
constexpr std::uint64_t kReadBudget = 300 * 1024;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

// A file source that counts what is asked of it.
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

struct Measure {
  std::uint64_t file_size = 0;
  std::uint64_t moov_at = 0;
  std::uint64_t moov_size = 0;
  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;
  double median_us = 0;
};

audio::mp4::Atom moov_of(const fs::path& path) {
  auto file = audio::FileSource::open_for_reading(path.string());
  if (!file) die("cannot open " + path.string());
  auto top = audio::mp4::read_top_level(*file, /*stop_at_moov=*/true);
  if (!top || top->empty() || !top->back().is("moov")) die("no moov in " + path.string());
  return top->back();
}

Measure measure(const fs::path& path, const tags::AudioTags& record, int iterations) {
  Measure m;
  m.file_size = fs::file_size(path);
  const audio::mp4::Atom moov = moov_of(path);
  m.moov_at = moov.at;
  m.moov_size = moov.size;
  CountingSource source(audio::FileSource::open_for_reading(path.string()).value());
  auto read = tags::read_primary_tags(source);
  if (!read) die("read failed: " + read.error());
  if (!read->image || read->image->data != record.image->data || read->title != record.title) {
    die("the read did not give back the tag that was written");
  }
  m.bytes = source.bytes;
  m.reads = source.reads;
  std::vector<double> micros;
  for (int i = 0; i < iterations + 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto again = tags::read_tags_from_path(path.string());
    const auto stop = std::chrono::steady_clock::now();
    if (!again) die("read failed: " + again.error());
    if (i >= 5) micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
  std::sort(micros.begin(), micros.end());
  m.median_us = micros[micros.size() / 2];
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const fs::path fixtures =
      argc > 2 ? fs::path(argv[2]) : fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures";
  const fs::path dir = fs::temp_directory_path() / ("mp4_read_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string ff = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
  const fs::path minute = dir / "minute.m4a";
  run(ff + "-f lavfi -i anoisesrc=d=60:c=pink:r=44100 -ac 2 -c:a aac -b:a 128k '" + minute.string() + "'");

  const tags::AudioTags record = bench::tagged_record(fixtures, kPictureSize);
  bool over = false;
  for (bool faststart : {true, false}) {
    const fs::path path = dir / (faststart ? "moov-first.m4a" : "moov-last.m4a");
    run(ff + "-stream_loop 30 -i '" + minute.string() + "' -map 0:a -c copy " +
        (faststart ? "-movflags +faststart " : "") + "'" + path.string() + "'");
    if (auto written = tags::write_tags_at_path(path.string(), record); !written) die(written.error());
    const Measure m = measure(path, record, iterations);
    std::printf("%-10s %llu bytes, moov of %llu bytes at %llu: a read took %llu bytes in %llu read calls (budget %llu); "
                "median %.1f us over %d reads\n",
                faststart ? "moov first" : "moov last", static_cast<unsigned long long>(m.file_size),
                static_cast<unsigned long long>(m.moov_size), static_cast<unsigned long long>(m.moov_at), static_cast<unsigned long long>(m.bytes),
                static_cast<unsigned long long>(m.reads), static_cast<unsigned long long>(kReadBudget), m.median_us,
                iterations);
    over = over || m.bytes >= kReadBudget;
  }
  if (std::getenv("READ_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  if (over) {
    std::printf("FAIL: a read took the %llu-byte budget or more\n", static_cast<unsigned long long>(kReadBudget));
    return 1;
  }
  return 0;
}
