/*
 * Turns MP4 atom headers into a tree of positions and sizes, and finds, checks and rewrites the
 * tables of absolute file offsets inside that tree. Callers list the top-level atoms first, then
 * fill in the children of a chosen one; both steps go through the same header decoder and read no
 * more than headers and small windows. Whole bodies are loaded separately, under an allocation
 * limit. Offset tables are first described and bounds-checked, and the description then drives the
 * in-place shift. Failures travel as AtomError and become parse or tag errors at the edge.
 */
#include "mp4_atoms.h"

#include <algorithm>
#include <limits>

namespace audio::mp4 {

namespace {

// Enough for the longest header: 32-bit size, type and 64-bit size.
constexpr std::uint64_t kHeaderWindow = 16;

// The types whose bodies are lists of atoms: the ones on the way to the
// item list, the chunk offset tables and the movie fragments.
bool holds_atoms(std::uint32_t type) {
  // A type missing here stays a leaf: its children remain empty, so an offset table beneath it
  // would never be found or moved.
  static constexpr std::uint32_t kTypes[] = {
      fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"), fourcc("stbl"),
      fourcc("udta"), fourcc("meta"), fourcc("moof"), fourcc("traf"), fourcc("mfra"),
  };
  return std::ranges::find(kTypes, type) != std::end(kTypes);
}

// ISO "meta" is a full atom (version and flags before its children);
// QuickTime's is a plain list. Both start with "hdlr", which tells them
// apart; without it, a first word of zero can only be version and flags,
// since no child has the size 0.
bool meta_is_full_atom(ByteSpan head) {
  // In a plain list the first child's size fills bytes 0 to 3 and its type bytes 4 to 7; version
  // and flags push that type to byte 8.
  if (has_signature(head, 4, "hdlr")) return false;
  if (has_signature(head, 8, "hdlr")) return true;
  return head.size() >= 4 && load_be32(head) == 0;
}

AtomResult<Bytes> read_exactly(ByteSource& source, std::uint64_t at, std::uint64_t count) {
  auto bytes = source.read_at(at, count);
  if (!bytes) return std::unexpected(AtomError::io_error(bytes.error()));
  // A short read counts as damage, so callers can index the result up to `count` without checking
  // again.
  if (bytes->size() != count) return std::unexpected(AtomError::damaged("atom runs past the end of the file"));
  return std::move(*bytes);
}

// The headers inside one top-level atom, read a few kilobytes at a time:
// the atoms of a moov are small but many, and a read each would cost a
// system call each. The window never reaches past the top-level atom, so
// it never takes the media data of an "mdat".
class Window {
 public:
  static constexpr std::uint64_t kSize = 4096;

  Window(ByteSource& source, std::uint64_t limit) : source_(source), limit_(limit) {}

  // The `count` bytes at `at`, which must lie before the limit.
  AtomResult<ByteSpan> get(std::uint64_t at, std::uint64_t count) {
    // The distance is tested before it is subtracted from the buffer size, so the unsigned
    // arithmetic cannot wrap. With 4096 bytes buffered from 1000, a request for 16 at 5090 finds
    // only 6 left and refills from 5090.
    if (at < start_ || at - start_ > bytes_.size() || bytes_.size() - (at - start_) < count) {
      auto bytes = read_exactly(source_, at, std::min(std::max(count, kSize), limit_ - at));
      if (!bytes) return std::unexpected(bytes.error());
      start_ = at;
      bytes_ = std::move(*bytes);
    }
    return ByteSpan(bytes_).subspan(static_cast<std::size_t>(at - start_), static_cast<std::size_t>(count));
  }

 private:
  ByteSource& source_;
  std::uint64_t limit_;
  std::uint64_t start_ = 0;
  Bytes bytes_;
};

// Fills in the children depth first. `count` is shared by the whole tree while `depth` grows per
// branch, so both wide and deeply nested input stop at a limit.
AtomResult<void> walk(Window& window, Atom& atom, int depth, std::size_t& count) {
  atom.children_at = atom.body_at();
  atom.children_end = atom.end();
  if (!holds_atoms(atom.type)) return {};
  if (atom.is("meta")) {
    auto head = window.get(atom.body_at(), std::min<std::uint64_t>(12, atom.body_size()));
    if (!head) return std::unexpected(head.error());
    if (meta_is_full_atom(*head)) {
      if (atom.body_size() < 4) return std::unexpected(AtomError::damaged("meta shorter than its flags"));
      atom.children_at += 4;
    }
  }
  std::uint64_t at = atom.children_at;
  const std::uint64_t end = atom.end();
  while (at < end) {
    const std::uint64_t remaining = end - at;
    if (remaining < 8) {
      // QuickTime allows a list to end in a 32-bit zero.
      auto tail = window.get(at, remaining);
      if (!tail) return std::unexpected(tail.error());
      if (remaining == 4 && load_be32(*tail) == 0) {
        // The end is set in front of the terminator because a save inserts new atoms at
        // children_end. Behind the zero they would be unreachable: the next walk would read it as
        // an atom of size 0 and fail.
        atom.children_end = at;
        break;
      }
      return std::unexpected(AtomError::damaged("atom header runs past its parent"));
    }
    if (++count > kAtomCountLimit) return std::unexpected(AtomError::damaged("too many atoms"));
    if (depth + 1 > kDepthLimit) return std::unexpected(AtomError::damaged("atoms nest too deep"));
    auto head = window.get(at, std::min(kHeaderWindow, remaining));
    if (!head) return std::unexpected(head.error());
    // A decoded child has at least 8 bytes and ends within this parent, so the loop advances each
    // time and cannot overshoot `end`.
    auto child = decode_header(*head, at, end, /*to_end_allowed=*/false);
    if (!child) return std::unexpected(child.error());
    if (auto walked = walk(window, *child, depth + 1, count); !walked) return walked;
    at = child->end();
    atom.children.push_back(std::move(*child));
  }
  return {};
}

}  // namespace

std::string fourcc_bytes(std::uint32_t type) {
  return {static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
          static_cast<char>(type)};
}

// Looks at direct children only and returns the first match. The pointer goes into `children`, so
// it holds only while that vector is left unchanged.
const Atom* Atom::child(std::string_view name) const {
  auto it = std::ranges::find_if(children, [&](const Atom& a) { return a.is(name); });
  return it == children.end() ? nullptr : &*it;
}

ParseError AtomError::parse_error() const { return ParseError{"mp4: " + why}; }

// The wording in `why` is dropped here; damage of whatever sort is reported as BadSize.
TagError AtomError::tag_error() const {
  switch (kind) {
    case Kind::Io: return TagError::io_error(io);
    case Kind::TooLarge: return TagError::of(TagError::Kind::TooLarge);
    case Kind::Damaged: break;
  }
  return TagError::of(TagError::Kind::BadSize);
}

// `window` holds the bytes found at `at`, and `limit` is the end of the parent or of the file. The
// size read covers the header too, hence the minimum of 8, or 16 for the 64-bit form.
AtomResult<Atom> decode_header(ByteSpan window, std::uint64_t at, std::uint64_t limit,
                               bool to_end_allowed) {
  if (at > limit || limit - at < 8 || window.size() < 8) {
    return std::unexpected(AtomError::damaged("atom header runs past its parent"));
  }
  Atom atom;
  atom.at = at;
  atom.type = load_be32(window.subspan(4));
  const std::uint32_t size = load_be32(window);
  if (size == 1) {
    if (limit - at < 16 || window.size() < 16) {
      return std::unexpected(AtomError::damaged("64-bit atom size runs past its parent"));
    }
    atom.header = 16;
    atom.size = load_be64(window.subspan(8));
    if (atom.size < 16) return std::unexpected(AtomError::damaged("64-bit atom size under 16"));
  } else if (size == 0) {
    if (!to_end_allowed) return std::unexpected(AtomError::damaged("atom of size 0 inside a parent"));
    // The size is made concrete so that end() works: at 100 with a limit of 300 it becomes 200.
    // `to_end` records that the stored field is 0, which a resize must leave alone.
    atom.size = limit - at;
    atom.to_end = true;
  } else {
    if (size < 8) return std::unexpected(AtomError::damaged("atom size under 8"));
    atom.size = size;
  }
  // Compared with the room left rather than by adding to `at`, since a huge 64-bit size could wrap
  // the sum.
  if (atom.size > limit - at) return std::unexpected(AtomError::damaged("atom runs past its parent"));
  atom.children_at = atom.body_at();
  atom.children_end = atom.end();
  return atom;
}

// Stopping at moov spares a parse the atoms behind it. A save needs the full list, because movie
// fragments may follow. An empty file gives an empty list, not an error.
AtomResult<std::vector<Atom>> read_top_level(ByteSource& source, bool stop_at_moov) {
  auto size = source.size();
  if (!size) return std::unexpected(AtomError::io_error(size.error()));
  std::vector<Atom> atoms;
  std::uint64_t at = 0;
  while (at < *size) {
    if (atoms.size() >= kAtomCountLimit) return std::unexpected(AtomError::damaged("too many atoms"));
    auto window = source.read_at(at, std::min(kHeaderWindow, *size - at));
    if (!window) return std::unexpected(AtomError::io_error(window.error()));
    auto atom = decode_header(*window, at, *size, /*to_end_allowed=*/true);
    if (!atom) return std::unexpected(atom.error());
    at = atom->end();
    atoms.push_back(std::move(*atom));
    if (stop_at_moov && atoms.back().is("moov")) break;
  }
  return atoms;
}

AtomResult<void> read_children(ByteSource& source, Atom& atom) {
  std::size_t count = 0;
  // Callers pass copies of listed atoms; clearing keeps a repeated call from adding the children
  // twice.
  atom.children.clear();
  Window window(source, atom.end());
  return walk(window, atom, 0, count);
}

AtomResult<Bytes> read_body(ByteSource& source, const Atom& atom) {
  // Checked before reading, so a size claimed by the file cannot force a huge allocation.
  if (atom.body_size() > kAllocationLimit) {
    return std::unexpected(AtomError{AtomError::Kind::TooLarge, {}, "atom above the allocation limit"});
  }
  return read_exactly(source, atom.body_at(), atom.body_size());
}

std::optional<FullAtom> full_atom(ByteSpan body) {
  if (body.size() < 4) return std::nullopt;
  return FullAtom{body[0], load_be24(body.subspan(1)), body.subspan(4)};
}

// Must name the same types as offset_table(): a type known only there would never be visited, and
// its offsets would go stale after a save.
bool has_offset_table(std::uint32_t type) {
  return type == fourcc("stco") || type == fourcc("co64") || type == fourcc("tfhd") ||
         type == fourcc("tfra");
}

// Has three outcomes: a table, nullopt when the atom holds no offsets, or an error. `head` may be
// just the start of the body, as the entries are checked through `body_size` and the count alone.
AtomResult<std::optional<OffsetTable>> offset_table(std::uint32_t type, ByteSpan head,
                                                    std::uint64_t body_size) {
  auto short_table = [] { return std::unexpected(AtomError::damaged("offset table runs past its atom")); };
  Reader r(head.subspan(0, std::min<std::size_t>(head.size(), body_size)));
  auto version_flags = r.be32();
  if (!version_flags) return short_table();
  const std::uint8_t version = static_cast<std::uint8_t>(*version_flags >> 24);
  OffsetTable table;
  table.type = type;
  std::uint64_t entry = 0;
  if (type == fourcc("stco") || type == fourcc("co64")) {
    auto count = r.be32();
    if (!count) return short_table();
    table.width = type == fourcc("stco") ? 4 : 8;
    table.first = 8;
    table.count = *count;
    entry = table.stride = table.width;
  } else if (type == fourcc("tfhd")) {
    if (!(*version_flags & 0x000001)) return std::nullopt;  // no base data offset
    table.width = 8;
    table.first = 8;  // behind the track ID
    table.count = 1;
    entry = table.stride = 8;
  } else if (type == fourcc("tfra")) {
    auto track = r.be32();
    auto lengths = r.be32();
    auto count = r.be32();
    if (!track || !lengths || !count) return short_table();
    const std::uint64_t time_width = version == 1 ? 8 : 4;
    table.width = version == 1 ? 8 : 4;
    // Points at the first moof offset, which lies behind 16 bytes of fixed fields and the entry's
    // time.
    table.first = 16 + time_width;
    table.count = *count;
    // time, moof offset, then the traf, trun and sample numbers, each of
    // (2-bit length + 1) bytes.
    entry = time_width + table.width + ((*lengths >> 4) & 3) + 1 + ((*lengths >> 2) & 3) + 1 +
            (*lengths & 3) + 1;
    table.stride = entry;
  } else {
    return std::nullopt;
  }
  // Entries of "tfra" begin at 16, before `first`. In version 0 with one-byte numbers an entry
  // takes 4 + 4 + 3 = 11 bytes, so a 38-byte body holds (38 - 16) / 11 = 2 and a count of 3 fails.
  const std::uint64_t start = type == fourcc("tfra") ? 16 : table.first;
  if (body_size < start || table.count > (body_size - start) / entry) return short_table();
  return table;
}

// Needs the whole body that `table` was checked against, since entries are indexed without further
// tests. With `from` 4000 and `delta` -24, 5000 becomes 4976 and 3000 stays. After an error,
// earlier entries may already be changed, so the body must be dropped.
std::expected<bool, TagError> shift_offsets(std::span<std::uint8_t> body, const OffsetTable& table,
                                            std::uint64_t from, std::int64_t delta) {
  bool changed = false;
  for (std::uint64_t i = 0; i < table.count; ++i) {
    auto field = body.subspan(static_cast<std::size_t>(table.first + i * table.stride), table.width);
    const std::uint64_t value = table.width == 4 ? load_be32(field) : load_be64(field);
    if (value < from || delta == 0) continue;
    // Negated as unsigned, because negating the lowest 64-bit signed value would overflow.
    const std::uint64_t magnitude = delta < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(delta)
                                              : static_cast<std::uint64_t>(delta);
    const std::uint64_t max = table.width == 4 ? 0xFFFFFFFFu : std::numeric_limits<std::uint64_t>::max();
    // Tested before adding, so neither width can wrap: a 4-byte offset of 4294967000 moved by 500
    // is refused.
    if (delta > 0 && value > max - magnitude) {
      return std::unexpected(TagError::format_error(
          AudioFormat::MP4, "An offset in \"" + fourcc_bytes(table.type) + "\" would no longer fit in " +
                                std::to_string(8 * table.width) + " bits"));
    }
    if (delta < 0 && value < magnitude) return std::unexpected(TagError::of(TagError::Kind::BadSize));
    const std::uint64_t moved = delta > 0 ? value + magnitude : value - magnitude;
    for (std::size_t b = 0; b < table.width; ++b) {
      // Written back big-endian in the field's own width, so the table keeps its size and no
      // further positions move.
      field[b] = static_cast<std::uint8_t>(moved >> (8 * (table.width - 1 - b)));
    }
    changed = true;
  }
  return changed;
}

void put_atom(Bytes& out, std::uint32_t type, ByteSpan body) {
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  put_be32(out, type);
  put_bytes(out, body);
}

// `size` is the whole atom with its header and must be at least 8, or `size - 8` wraps; 8 gives an
// empty body.
void put_free(Bytes& out, std::uint64_t size) {
  put_be32(out, static_cast<std::uint32_t>(size));
  put_be32(out, fourcc("free"));
  out.insert(out.end(), static_cast<std::size_t>(size - 8), 0);
}

}  // namespace audio::mp4
