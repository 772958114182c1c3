// What the native benchmarks share: their failure exit, whole files in and
// out, the tag record they write (the usual text fields and a front cover of
// a chosen size), a file source that counts what a read asks of it, and the
// timing of whole reads of a path.
#pragma once

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "audio/byte_source.h"
#include "util/audio_tags.h"
#include "util/tag_cores.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::exit(1);
}

inline Bytes load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void store(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

// A front cover of `size` bytes: a real PNG header followed by noise, so
// that the picture does not compress and sniffs as PNG.
inline tags::Image noise_cover(const std::filesystem::path& fixtures, std::size_t size, unsigned seed = 7) {
  Bytes picture = load(fixtures / "pictures" / "png-32x32.png");
  std::mt19937 rng(seed);
  while (picture.size() < size) picture.push_back(static_cast<std::uint8_t>(rng()));
  return tags::Image{picture, tags::ApiAudioImageType::CoverFront, "image/png", "cover"};
}

inline tags::AudioTags bench_record(const std::filesystem::path& fixtures, std::size_t picture_size) {
  const tags::Image cover = noise_cover(fixtures, picture_size);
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

// A file source that counts the bytes and reads it is asked for, and how
// far into the file they reach.
class CountingSource final : public audio::ByteSource {
 public:
  explicit CountingSource(audio::FileSource& inner) : inner_(inner) {}
  std::expected<std::size_t, audio::IoError> read(std::span<std::uint8_t> out) override {
    const std::uint64_t at = inner_.position();
    auto n = inner_.read(out);
    if (n) {
      bytes += *n;
      ++reads;
      furthest = std::max(furthest, at + *n);
    }
    return n;
  }
  std::expected<std::uint64_t, audio::IoError> seek(std::uint64_t p) override { return inner_.seek(p); }
  std::uint64_t position() const override { return inner_.position(); }
  std::expected<std::uint64_t, audio::IoError> size() override { return inner_.size(); }

  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;
  std::uint64_t furthest = 0;  // the end of the furthest byte read

 private:
  audio::FileSource& inner_;
};

// The times of `iterations` whole reads of the path's tags, in
// microseconds, fastest first, after a few reads that warm the caches.
inline std::vector<double> timed_path_reads(const std::filesystem::path& path, int iterations) {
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
  return micros;
}

}  // namespace bench
