// A byte source over memory that records every range it was read at, so
// that tests can show which bytes a parse or a save touched.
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
  std::uint64_t position() const override { return inner_.position(); }
  std::expected<std::uint64_t, audio::IoError> size() override { return inner_.size(); }

  // Bytes read inside [from, to).
  std::uint64_t bytes_read_within(std::uint64_t from, std::uint64_t to) const {
    std::uint64_t total = 0;
    for (auto [a, b] : reads) {
      std::uint64_t lo = a > from ? a : from;
      std::uint64_t hi = b < to ? b : to;
      if (lo < hi) total += hi - lo;
    }
    return total;
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

 private:
  audio::MemorySource inner_;
};
