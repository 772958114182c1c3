// The atom tree of ISO/IEC 14496-12 (MP4, the QuickTime file format): atom
// headers, the walk of the atoms that hold other atoms, and the tables of
// absolute file offsets that move when bytes are inserted before the media
// data ("stco", "co64", "tfhd", "tfra").
//
// Every walk reads headers through the ByteSource and nothing else: leaf
// atoms are passed over by their size, so "mdat" is never read, and of the
// sample tables at most the few kilobytes that a header read takes along. A size is checked against its parent (or the file) before it
// is used; a walk stops at a depth and a count limit, so no file makes it
// recurse deep or loop long. Every function is reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../byte_source.h"
#include "../bytes.h"
#include "../tag_error.h"

namespace audio::mp4 {

// An atom type: four bytes, most significant first ("\xA9nam" is ©nam).
constexpr std::uint32_t fourcc(std::string_view s) {
  return std::uint32_t{static_cast<std::uint8_t>(s[0])} << 24 |
         std::uint32_t{static_cast<std::uint8_t>(s[1])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(s[2])} << 8 | static_cast<std::uint8_t>(s[3]);
}
// The four bytes of a type, as they stand in the file.
std::string fourcc_bytes(std::uint32_t type);

// How deep atoms may nest below a top-level atom, and how many atoms one
// walk may meet: far above any real file (moov/trak/mdia/minf/stbl/stco is
// depth 5), far below what a hostile one would need to hurt.
inline constexpr int kDepthLimit = 10;
inline constexpr std::size_t kAtomCountLimit = 65536;

struct Atom {
  std::uint32_t type = 0;
  std::uint64_t at = 0;    // the offset of the header
  std::uint64_t size = 0;  // header included
  std::uint8_t header = 8;  // 16 for a 64-bit size
  bool to_end = false;      // a size of 0: up to the end of the file (top level only)
  // Where the children begin: the body, or 4 bytes into it for an ISO
  // "meta", which is a full atom; and where they end (before a 32-bit zero
  // terminator that QuickTime allows at the end of a list).
  std::uint64_t children_at = 0;
  std::uint64_t children_end = 0;
  std::vector<Atom> children;  // only for the atom types that hold atoms

  std::uint64_t body_at() const { return at + header; }
  std::uint64_t body_size() const { return size - header; }
  std::uint64_t end() const { return at + size; }
  bool is(std::string_view name) const { return type == fourcc(name); }
  // The first child of the type, or nullptr.
  const Atom* child(std::string_view name) const;
};

// Why a walk failed: the source could not be read, the atoms are damaged
// (a size under 8, past the parent or the file, too deep, too many), or an
// atom that must be read is above the allocation limit.
struct AtomError {
  enum class Kind { Io, Damaged, TooLarge };
  Kind kind = Kind::Damaged;
  IoError io;       // Kind::Io only
  std::string why;  // for tests and fuzzing

  static AtomError damaged(std::string why) { return {Kind::Damaged, {}, std::move(why)}; }
  static AtomError io_error(IoError e) { return {Kind::Io, std::move(e), "I/O"}; }
  ParseError parse_error() const;
  // An I/O failure as itself, damage as an item size that is not valid,
  // an atom above the limit as an abnormally large amount of data.
  TagError tag_error() const;
};

template <typename T>
using AtomResult = std::expected<T, AtomError>;

// The header at offset `at` of `window` (the bytes from `at`, at most 16
// of them are looked at) inside a parent that ends at `limit`. A size of 0
// runs to `limit` where `to_end_allowed` (the last top-level atom), and is
// damage elsewhere.
AtomResult<Atom> decode_header(ByteSpan window, std::uint64_t at, std::uint64_t limit,
                               bool to_end_allowed);

// The top-level atoms of the source, headers only, in file order; with
// `stop_at_moov`, the walk ends at the first "moov".
AtomResult<std::vector<Atom>> read_top_level(ByteSource& source, bool stop_at_moov);

// Fills in the children of `atom` (a top-level atom) and of every child
// that holds atoms (moov, trak, mdia, minf, stbl, udta, meta, moof, traf,
// mfra), by reading their headers, a few kilobytes at a time but never
// past the end of `atom`. `atom` itself is one of those types, or gets no
// children.
AtomResult<void> read_children(ByteSource& source, Atom& atom);

// The body of an atom; one above the allocation limit is not read.
AtomResult<Bytes> read_body(ByteSource& source, const Atom& atom);

// The version and flags of a full atom, and what follows them.
struct FullAtom {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  ByteSpan rest;
};
std::optional<FullAtom> full_atom(ByteSpan body);

// ----- Absolute offsets -----

// A table of file offsets inside one atom's body: "stco" (32-bit chunk
// offsets), "co64" (64-bit), "tfhd" (the base data offset, when its flag
// says there is one) and "tfra" (the moof offset of each entry).
struct OffsetTable {
  std::uint32_t type = 0;
  // Each field: where it is in the body and how wide (4 or 8 bytes).
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint64_t stride = 0;
  std::uint8_t width = 4;
};

// How much of the start of a body offset_table looks at: the version,
// flags and counts, so that a table can be checked without reading it.
inline constexpr std::size_t kOffsetTableHead = 16;

// Whether atoms of the type hold a table of file offsets.
bool has_offset_table(std::uint32_t type);
// The table of an "stco", "co64", "tfhd" or "tfra" atom from the start of
// its body (`head`, up to kOffsetTableHead bytes) and the body's size;
// nullopt for a "tfhd" without base data offset. A table that runs past
// the body is damage.
AtomResult<std::optional<OffsetTable>> offset_table(std::uint32_t type, ByteSpan head,
                                                    std::uint64_t body_size);

// Adds `delta` to every field of the table that is at least `from`, in
// place. A 32-bit field that would no longer fit fails with the text of a
// file that cannot hold the move.
std::expected<bool, TagError> shift_offsets(std::span<std::uint8_t> body, const OffsetTable& table,
                                            std::uint64_t from, std::int64_t delta);

// ----- Rendering -----

// An atom of the type around `body` (a 32-bit size; `body` must be
// shorter than 4 GiB minus the header).
void put_atom(Bytes& out, std::uint32_t type, ByteSpan body);
// A "free" atom of exactly `size` bytes (at least 8).
void put_free(Bytes& out, std::uint64_t size);

}  // namespace audio::mp4
