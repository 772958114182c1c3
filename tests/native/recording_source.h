// A source over bytes that notes the range of every read, for tests that
// check what a read or a save touches.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "audio/byte_source.h"

class RecordingSource final : public audio::ByteSource {
 public:
  explicit RecordingSource(std::span<const std::uint8_t> bytes) : inner_(bytes) {}
  std::expected<std::size_t, audio::IoError> read(std::span<std::uint8_t> out) override {
    const std::uint64_t at = inner_.position();
    auto n = inner_.read(out);
    if (n && *n > 0) reads.emplace_back(at, at + *n);
    return n;
  }
  std::expected<std::uint64_t, audio::IoError> seek(std::uint64_t position) override {
    return inner_.seek(position);
  }
  std::expected<std::uint64_t, audio::IoError> seek_relative(std::int64_t distance) override {
    return inner_.seek_relative(distance);
  }
  std::uint64_t position() const override { return inner_.position(); }
  std::expected<std::uint64_t, audio::IoError> size() override { return inner_.size(); }

  // Whether a read touched [from, to).
  bool touched(std::uint64_t from, std::uint64_t to) const {
    for (const auto& [a, b] : reads) {
      if (a < to && from < b) return true;
    }
    return false;
  }
  std::uint64_t bytes_read() const {
    std::uint64_t total = 0;
    for (const auto& [a, b] : reads) total += b - a;
    return total;
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

 private:
  audio::MemorySource inner_;
};
