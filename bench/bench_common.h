// What the native benchmarks share: failing with a message, whole files
// read and written, and the tag record that they write.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "util/audio_tags.h"

namespace bench {

// The program's name in front of its failures; each benchmark sets it.
extern const char* const kProgram;

[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  std::exit(1);
}

inline std::vector<std::uint8_t> load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void store(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

// Every field set, and a front cover of `picture_size` bytes: a real PNG
// header followed by noise, so that it sniffs as PNG and does not
// compress.
inline tags::AudioTags tagged_record(const std::filesystem::path& fixtures, std::size_t picture_size) {
  std::vector<std::uint8_t> picture = load(fixtures / "pictures" / "png-32x32.png");
  std::mt19937 rng(7);
  while (picture.size() < picture_size) picture.push_back(static_cast<std::uint8_t>(rng()));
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

}  // namespace bench
