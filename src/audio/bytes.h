// The one byte layer of the engine: bounded reads of the numbers and texts
// that tag and container layouts store, the matching writers, signature
// tests, and the splice that every writer returns.
//
// Parsers are written only against Reader: a get past the end fails and
// leaves the reader where it was, so no parser reads outside its span
// whatever sizes the file declares. Every function here is reentrant.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace audio {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The bytes as characters, for comparisons with signatures and names.
inline std::string_view as_chars(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether `bytes` holds `signature` at offset `at` (false when it would
// reach past the end).
inline bool has_signature(ByteSpan bytes, std::size_t at, std::string_view signature) {
  return at <= bytes.size() && bytes.size() - at >= signature.size() &&
         std::memcmp(bytes.data() + at, signature.data(), signature.size()) == 0;
}

// ----- Fixed-width decoding of bytes known to be long enough -----

inline std::uint32_t load_be(ByteSpan b, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[i];
  return v;
}
inline std::uint32_t load_le(ByteSpan b, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | b[i];
  return v;
}
inline std::uint16_t load_be16(ByteSpan b) { return static_cast<std::uint16_t>(load_be(b, 2)); }
inline std::uint32_t load_be24(ByteSpan b) { return load_be(b, 3); }
inline std::uint32_t load_be32(ByteSpan b) { return load_be(b, 4); }
inline std::uint16_t load_le16(ByteSpan b) { return static_cast<std::uint16_t>(load_le(b, 2)); }
inline std::uint32_t load_le32(ByteSpan b) { return load_le(b, 4); }
inline std::uint64_t load_be64(ByteSpan b) {
  return std::uint64_t{load_be32(b)} << 32 | load_be32(b.subspan(4));
}
inline std::uint64_t load_le64(ByteSpan b) {
  return std::uint64_t{load_le32(b.subspan(4))} << 32 | load_le32(b);
}
// Four bytes of 7 bits each, most significant first (ID3v2 sizes); nullopt
// when a byte has its high bit set.
inline std::optional<std::uint32_t> load_synchsafe32(ByteSpan b) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (b[i] & 0x80) return std::nullopt;
    v = (v << 7) | b[i];
  }
  return v;
}

// ----- The bounded cursor -----

class Reader {
 public:
  explicit Reader(ByteSpan bytes) : bytes_(bytes) {}

  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return bytes_.size() - offset_; }
  bool empty() const { return remaining() == 0; }
  // What is left, without moving.
  ByteSpan rest() const { return bytes_.subspan(offset_); }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return bytes_[offset_++];
  }
  std::optional<std::uint16_t> be16() { return fixed<std::uint16_t>(2, load_be16); }
  std::optional<std::uint32_t> be24() { return fixed<std::uint32_t>(3, load_be24); }
  std::optional<std::uint32_t> be32() { return fixed<std::uint32_t>(4, load_be32); }
  std::optional<std::uint64_t> be64() { return fixed<std::uint64_t>(8, load_be64); }
  std::optional<std::uint16_t> le16() { return fixed<std::uint16_t>(2, load_le16); }
  std::optional<std::uint32_t> le24() {
    return fixed<std::uint32_t>(3, [](ByteSpan b) { return load_le(b, 3); });
  }
  std::optional<std::uint32_t> le32() { return fixed<std::uint32_t>(4, load_le32); }
  std::optional<std::uint64_t> le64() { return fixed<std::uint64_t>(8, load_le64); }
  // A synchsafe 32-bit number; a byte with its high bit set fails.
  std::optional<std::uint32_t> synchsafe32() {
    if (remaining() < 4) return std::nullopt;
    auto v = load_synchsafe32(rest());
    if (v) offset_ += 4;
    return v;
  }

  // A number in 7-bit groups, most significant first, every byte but the
  // last with its high bit set (the sizes of Musepack SV8 packets). At most
  // `max_bytes` bytes, and never more than 9 (63 bits): a longer number, or
  // one that the bytes end inside, fails.
  std::optional<std::uint64_t> varint(std::size_t max_bytes = 9) {
    std::uint64_t v = 0;
    const std::size_t reach = std::min({max_bytes, std::size_t{9}, remaining()});
    for (std::size_t i = 0; i < reach; ++i) {
      const std::uint8_t b = bytes_[offset_ + i];
      v = (v << 7) | (b & 0x7Fu);
      if ((b & 0x80u) == 0) {
        offset_ += i + 1;
        return v;
      }
    }
    return std::nullopt;
  }

  // The next `n` bytes, checked against what remains.
  std::optional<ByteSpan> take(std::uint64_t n) {
    if (n > remaining()) return std::nullopt;
    ByteSpan out = bytes_.subspan(offset_, static_cast<std::size_t>(n));
    offset_ += static_cast<std::size_t>(n);
    return out;
  }
  bool skip(std::uint64_t n) {
    if (n > remaining()) return false;
    offset_ += static_cast<std::size_t>(n);
    return true;
  }
  // Whether the bytes at the cursor are `signature` (the cursor stays).
  bool next_is(std::string_view signature) const { return has_signature(rest(), 0, signature); }
  // Skips `signature` when the bytes at the cursor are it.
  bool consume(std::string_view signature) {
    if (!next_is(signature)) return false;
    offset_ += signature.size();
    return true;
  }

 private:
  template <typename T, typename F>
  std::optional<T> fixed(std::size_t width, F load) {
    if (remaining() < width) return std::nullopt;
    T v = static_cast<T>(load(bytes_.subspan(offset_, width)));
    offset_ += width;
    return v;
  }

  ByteSpan bytes_;
  std::size_t offset_ = 0;
};

// ----- Writers -----

inline void put_be(Bytes& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void put_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void put_be16(Bytes& out, std::uint16_t v) { put_be(out, v, 2); }
inline void put_be24(Bytes& out, std::uint32_t v) { put_be(out, v, 3); }
inline void put_be32(Bytes& out, std::uint32_t v) { put_be(out, v, 4); }
inline void put_be64(Bytes& out, std::uint64_t v) { put_be(out, v, 8); }
inline void put_le16(Bytes& out, std::uint16_t v) { put_le(out, v, 2); }
inline void put_le32(Bytes& out, std::uint32_t v) { put_le(out, v, 4); }
inline void put_le64(Bytes& out, std::uint64_t v) { put_le(out, v, 8); }
// `value` must be below 2^28.
inline void put_synchsafe32(Bytes& out, std::uint32_t v) {
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0x7F));
}
inline void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
inline void put_bytes(Bytes& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A copy of `bytes`, made in pieces of 2 KiB. The C library copies a large
// block with one `rep movsb`, which some processors (AMD's EPYC among them)
// run twenty times slower when the destination lies a few bytes above the
// source modulo 4 KiB, as a block just allocated behind the one it is
// copied from often does; a piece this small takes the library's vector
// loop, which has no such case and is as fast everywhere else. Pictures,
// the large blocks that a read moves, are copied with it.
inline Bytes copy_of(ByteSpan bytes) {
  constexpr std::size_t kPiece = 2048;
  Bytes out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    ByteSpan piece = bytes.subspan(at, std::min(kPiece, bytes.size() - at));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

// Overwrites the fixed-width number at `at` of `out` (which must hold it).
inline void store_be32(std::span<std::uint8_t> out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}
inline void store_le32(std::span<std::uint8_t> out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ----- Splices -----

// A change of one range of a content: [at, at + removed) becomes `bytes`.
// Writers return them instead of rebuilding the content, so that a save
// never holds the audio in memory and can prove that it left the audio
// alone.
struct Splice {
  std::uint64_t at = 0;
  std::uint64_t removed = 0;
  Bytes bytes;

  bool operator==(const Splice&) const = default;
};

// Sorted by `at`, not overlapping, all against one content. Two splices may
// share an `at` only when the first removes nothing (an insertion in front
// of a replaced range).
using Splices = std::vector<Splice>;

// `content` with `splices` applied, every byte moved once.
Bytes apply_splices(ByteSpan content, const Splices& splices);

}  // namespace audio
