// A source over bytes that notes the range of every read, for the tests
// that show which parts of a file a read or a save touches.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "audio/byte_source.h"

namespace recording_source {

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

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

 private:
  audio::MemorySource inner_;
};

}  // namespace recording_source
