// A content described as pieces of an original and new bytes: what a save
// builds instead of a rebuilt copy of the file.
//
// A Layout starts as the whole original; each pass of a save lays its
// splices over it. LayoutSource reads the content a layout describes, so a
// later pass sees what the earlier passes wrote while the original is only
// read. The commit then writes the pieces: new bytes from memory, ranges of
// the original copied (by the kernel, for a file), so that a save holds the
// tags in memory and never the audio.
//
// Plain values: no thread-safety of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "byte_source.h"
#include "bytes.h"

namespace audio {

class Layout {
 public:
  struct Piece {
    std::uint64_t length = 0;
    // A range of the original when `bytes` is null; otherwise
    // [offset, offset + length) of `*bytes`.
    std::uint64_t offset = 0;
    std::shared_ptr<const Bytes> bytes;

    bool from_original() const { return bytes == nullptr; }
    // The new bytes of a piece that is not from the original.
    ByteSpan new_bytes() const {
      return ByteSpan(*bytes).subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
  };

  // The whole original of `size` bytes, unchanged.
  explicit Layout(std::uint64_t size);

  std::uint64_t size() const { return size_; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  // Where each piece starts in the content.
  const std::vector<std::uint64_t>& starts() const { return starts_; }
  // Whether the content is the original as it was.
  bool unchanged() const;

  // Lays `splices`, made against the content this layout describes, over
  // it. Splices must be sorted, not overlapping and within the content;
  // false (and no change) otherwise.
  bool apply(Splices splices);

  // The content, for an original held in memory.
  Bytes materialize(ByteSpan original) const;

 private:
  void recount();

  std::vector<Piece> pieces_;
  std::vector<std::uint64_t> starts_;  // content offset of each piece
  std::uint64_t size_ = 0;
  std::uint64_t original_size_ = 0;
};

// Reads the content that `layout` describes over `original`. Both must
// outlive it; the original's position is its own business.
class LayoutSource final : public ByteSource {
 public:
  LayoutSource(ByteSource& original, const Layout& layout) : original_(original), layout_(layout) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override;
  std::expected<std::uint64_t, IoError> seek(std::uint64_t position) override;
  std::uint64_t position() const override { return position_; }
  std::expected<std::uint64_t, IoError> size() override { return layout_.size(); }

 private:
  ByteSource& original_;
  const Layout& layout_;
  std::uint64_t position_ = 0;
};

}  // namespace audio
