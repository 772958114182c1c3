#include "layout.h"

#include <algorithm>
#include <cstring>

namespace audio {

Bytes apply_splices(ByteSpan content, const Splices& splices) {
  Layout layout(content.size());
  if (!layout.apply(splices)) return Bytes(content.begin(), content.end());  // a copy: not ours to move
  return layout.materialize(content);
}

Layout::Layout(std::uint64_t size) : size_(size), original_size_(size) {
  if (size > 0) pieces_.push_back(Piece{size, 0, nullptr});
  recount();
}

bool Layout::unchanged() const {
  // The original's own start is not enough: a save that only cuts the end
  // (a removed trailing tag) leaves that too.
  if (size_ != original_size_) return false;
  return pieces_.empty() || (pieces_.size() == 1 && pieces_[0].from_original() &&
                             pieces_[0].offset == 0);
}

void Layout::recount() {
  starts_.resize(pieces_.size());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    starts_[i] = at;
    at += pieces_[i].length;
  }
  size_ = at;
}

bool Layout::apply(Splices splices) {
  std::uint64_t last_end = 0;
  for (const Splice& s : splices) {
    if (s.at < last_end) return false;
    if (s.removed > size_ || s.at > size_ - s.removed) return false;
    last_end = s.at + s.removed;
  }
  std::vector<Piece> out;
  out.reserve(pieces_.size() + 2 * splices.size());
  std::size_t index = 0;     // the piece that holds content offset `at`
  std::uint64_t at = 0;      // how far the old content has been carried over
  // Copies the old content [at, to) into `out`.
  auto carry = [&](std::uint64_t to) {
    while (at < to) {
      const Piece& p = pieces_[index];
      std::uint64_t inside = at - starts_[index];
      std::uint64_t n = std::min(p.length - inside, to - at);
      out.push_back(Piece{n, p.offset + inside, p.bytes});
      at += n;
      if (inside + n == p.length) ++index;
    }
  };
  // Passes over the old content [at, to).
  auto drop = [&](std::uint64_t to) {
    at = to;
    while (index < pieces_.size() && starts_[index] + pieces_[index].length <= at) ++index;
  };
  for (Splice& s : splices) {
    carry(s.at);
    drop(s.at + s.removed);
    if (!s.bytes.empty()) {
      auto bytes = std::make_shared<const Bytes>(std::move(s.bytes));
      out.push_back(Piece{bytes->size(), 0, std::move(bytes)});
    }
  }
  carry(size_);
  // Neighbouring pieces of the original that follow each other are one.
  std::vector<Piece> merged;
  merged.reserve(out.size());
  for (Piece& p : out) {
    if (!merged.empty() && merged.back().from_original() && p.from_original() &&
        merged.back().offset + merged.back().length == p.offset) {
      merged.back().length += p.length;
    } else {
      merged.push_back(std::move(p));
    }
  }
  pieces_ = std::move(merged);
  recount();
  return true;
}

Bytes Layout::materialize(ByteSpan original) const {
  Bytes out;
  out.reserve(static_cast<std::size_t>(size_));
  for (const Piece& p : pieces_) {
    ByteSpan from = p.from_original() ? original.subspan(static_cast<std::size_t>(p.offset),
                                                         static_cast<std::size_t>(p.length))
                                      : p.new_bytes();
    out.insert(out.end(), from.begin(), from.end());
  }
  return out;
}

std::expected<std::size_t, IoError> LayoutSource::read(std::span<std::uint8_t> out) {
  const auto& starts = layout_.starts();
  const auto& pieces = layout_.pieces();
  std::size_t done = 0;
  while (done < out.size() && position_ < layout_.size()) {
    auto it = std::upper_bound(starts.begin(), starts.end(), position_);
    std::size_t i = static_cast<std::size_t>(it - starts.begin()) - 1;
    const Layout::Piece& p = pieces[i];
    std::uint64_t inside = position_ - starts[i];
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(p.length - inside, out.size() - done));
    if (p.from_original()) {
      if (auto moved = original_.seek(p.offset + inside); !moved) return std::unexpected(moved.error());
      // A source reads short only at its end: an original shorter than it was.
      auto got = original_.read(out.subspan(done, n));
      if (!got) return std::unexpected(got.error());
      done += *got;
      position_ += *got;
      if (*got < n) break;
    } else {
      std::memcpy(out.data() + done, p.new_bytes().data() + inside, n);
      done += n;
      position_ += n;
    }
  }
  return done;
}

std::expected<std::uint64_t, IoError> LayoutSource::seek(std::uint64_t position) {
  position_ = position;
  return position_;
}

}  // namespace audio
