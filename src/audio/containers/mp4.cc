// MP4 (ISO/IEC 14496-12: .m4a, .mp4): the item list in moov/udta/meta/ilst.
//
// A read walks the atom headers to "moov", the headers inside it, and reads
// the item list; the media data and the sample tables are passed over.
//
// A save replaces the item list and the "free" atoms beside it. When the
// new list fits that room it is filled up with a "free" atom and nothing
// else moves; otherwise the room is rebuilt as the list plus the preferred
// padding, the sizes of the enclosing atoms change by the difference, and
// every absolute offset that points behind the edit (the chunk offsets of
// every track, the base data offsets of movie fragments and their index)
// moves with it. A file without "udta", "meta" or "ilst" gets them, with
// the "hdlr" of type "mdir" that players look for. Every other atom keeps
// its bytes.
#include <algorithm>

#include "../tags/mp4_ilst.h"
#include "mp4_atoms.h"
#include "rows.h"

namespace audio::containers {

namespace {

using mp4::Atom;
using mp4::AtomResult;
using mp4::fourcc;

// Leftover room up to this much stays behind a shorter list as a "free"
// atom; more than this (a cover taken out) gives the file back its bytes.
constexpr std::uint64_t kKeptPaddingLimit = 64 * 1024;

struct TagPath {
  const Atom* udta = nullptr;
  const Atom* meta = nullptr;
  const Atom* ilst = nullptr;
};

TagPath tag_path(const Atom& moov) {
  TagPath path;
  path.udta = moov.child("udta");
  path.meta = path.udta ? path.udta->child("meta") : nullptr;
  path.ilst = path.meta ? path.meta->child("ilst") : nullptr;
  return path;
}

// Calls `visit` for every atom of the tree that holds a table of file
// offsets.
template <typename Visit>
AtomResult<void> for_each_offset_table(const Atom& atom, Visit&& visit) {
  for (const Atom& child : atom.children) {
    if (mp4::has_offset_table(child.type)) {
      if (auto done = visit(child); !done) return done;
    }
    if (auto done = for_each_offset_table(child, visit); !done) return done;
  }
  return {};
}

// The first "moov" and everything inside it, headers only.
AtomResult<Atom> read_moov(ByteSource& source, const std::vector<Atom>& top) {
  auto it = std::ranges::find_if(top, [](const Atom& a) { return a.is("moov"); });
  if (it == top.end()) return std::unexpected(mp4::AtomError::damaged("no moov atom"));
  Atom moov = *it;
  if (auto walked = mp4::read_children(source, moov); !walked) return std::unexpected(walked.error());
  return moov;
}

std::expected<ParsedAudio, ParseError> parse_mp4(ByteSource& source) {
  auto top = mp4::read_top_level(source, /*stop_at_moov=*/true);
  if (!top) return std::unexpected(top.error().parse_error());
  auto moov = read_moov(source, *top);
  if (!moov) return std::unexpected(moov.error().parse_error());
  // The chunk offset tables are checked from their counts alone, so a
  // file that a save could not bring up to date does not read as sound.
  auto checked = for_each_offset_table(*moov, [&](const Atom& table) -> AtomResult<void> {
    auto head = source.read_at(table.body_at(), std::min<std::uint64_t>(mp4::kOffsetTableHead, table.body_size()));
    if (!head) return std::unexpected(mp4::AtomError::io_error(head.error()));
    auto parsed = mp4::offset_table(table.type, *head, table.body_size());
    if (!parsed) return std::unexpected(parsed.error());
    return {};
  });
  if (!checked) return std::unexpected(checked.error().parse_error());

  ParsedAudio parsed{AudioFormat::MP4, {}};
  const TagPath path = tag_path(*moov);
  if (path.ilst) {
    auto body = mp4::read_body(source, *path.ilst);
    if (!body) return std::unexpected(body.error().parse_error());
    auto tag = mp4_ilst::parse(*body);
    if (!tag) return std::unexpected(tag.error());
    parsed.tags.push_back(std::move(*tag));
  }
  return parsed;
}

// ----- Writing -----

// One range of the file that the new list takes, and the atoms around it
// whose sizes grow or shrink with it (outermost first).
struct Edit {
  std::uint64_t at = 0;
  std::uint64_t removed = 0;
  Bytes bytes;
  std::vector<const Atom*> ancestors;
};

void put_padding(Bytes& out, std::uint64_t size) {
  if (size >= 8) mp4::put_free(out, size);
}

// An ISO "meta" (version and flags 0) with the handler that marks an
// iTunes-style item list, around `payload`.
Bytes meta_atom(ByteSpan payload) {
  Bytes body = {0, 0, 0, 0};
  Bytes handler = {0, 0, 0, 0, 0, 0, 0, 0};  // version, flags, pre-defined
  put_text(handler, "mdirappl");
  handler.insert(handler.end(), 9, 0);  // reserved, and an empty name
  mp4::put_atom(body, fourcc("hdlr"), handler);
  put_bytes(body, payload);
  Bytes meta;
  mp4::put_atom(meta, fourcc("meta"), body);
  return meta;
}

// What the list (or no list, when `ilst` is empty) does to the moov:
// nothing, when there is neither an old nor a new list.
std::optional<Edit> plan_edit(const Atom& moov, Bytes ilst, std::uint64_t padding) {
  const TagPath path = tag_path(moov);
  Edit edit;
  if (path.ilst) {
    // The old list and the "free" atoms right before and after it.
    const auto& siblings = path.meta->children;
    const auto index = static_cast<std::size_t>(path.ilst - siblings.data());
    std::uint64_t start = path.ilst->at;
    std::uint64_t end = path.ilst->end();
    if (index > 0 && siblings[index - 1].is("free")) start = siblings[index - 1].at;
    if (index + 1 < siblings.size() && siblings[index + 1].is("free")) end = siblings[index + 1].end();
    const std::uint64_t room = end - start;
    edit.at = start;
    edit.removed = room;
    const std::uint64_t leftover = room >= ilst.size() ? room - ilst.size() : 0;
    const bool fits = room >= ilst.size() &&
                      (leftover == 0 || (leftover >= 8 && leftover <= kKeptPaddingLimit));
    edit.bytes = std::move(ilst);
    put_padding(edit.bytes, fits ? leftover : padding);
    edit.ancestors = {&moov, path.udta, path.meta};
    return edit;
  }
  if (ilst.empty()) return std::nullopt;
  Bytes payload = std::move(ilst);
  put_padding(payload, padding);
  if (path.meta) {
    edit.at = path.meta->children_end;
    edit.bytes = std::move(payload);
    edit.ancestors = {&moov, path.udta, path.meta};
  } else if (path.udta) {
    edit.at = path.udta->children_end;
    edit.bytes = meta_atom(payload);
    edit.ancestors = {&moov, path.udta};
  } else {
    edit.at = moov.children_end;
    mp4::put_atom(edit.bytes, fourcc("udta"), meta_atom(payload));
    edit.ancestors = {&moov};
  }
  return edit;
}

// The new size of an enclosing atom, in the width its header has.
std::expected<std::optional<Splice>, TagError> resize(const Atom& atom, std::int64_t delta) {
  if (atom.to_end) return std::optional<Splice>{};  // runs to the end of the file whatever its length
  const std::uint64_t size = atom.size + static_cast<std::uint64_t>(delta);
  Splice splice;
  if (atom.header == 16) {
    splice = Splice{atom.at + 8, 8, {}};
    put_be64(splice.bytes, size);
  } else {
    if (size > 0xFFFFFFFFu) return std::unexpected(TagError::of(TagError::Kind::TooLarge));
    splice = Splice{atom.at, 4, {}};
    put_be32(splice.bytes, static_cast<std::uint32_t>(size));
  }
  return std::optional<Splice>(std::move(splice));
}

// Moves every offset at or behind `from` in the offset tables of `root`'s
// tree by `delta`, as splices of the tables that change.
std::expected<void, TagError> shift_tables(ByteSource& content, const Atom& root, std::uint64_t from,
                                           std::int64_t delta, Splices& splices) {
  std::optional<TagError> failure;
  auto walked = for_each_offset_table(root, [&](const Atom& atom) -> AtomResult<void> {
    auto body = mp4::read_body(content, atom);
    if (!body) return std::unexpected(body.error());
    auto table = mp4::offset_table(atom.type, *body, body->size());
    if (!table) return std::unexpected(table.error());
    if (!*table) return {};
    auto changed = mp4::shift_offsets(*body, **table, from, delta);
    if (!changed) {
      failure = changed.error();
      return std::unexpected(mp4::AtomError::damaged("offset out of reach"));
    }
    if (*changed) splices.push_back(Splice{atom.body_at(), atom.body_size(), std::move(*body)});
    return {};
  });
  if (failure) return std::unexpected(*failure);
  if (!walked) return std::unexpected(walked.error().tag_error());
  return {};
}

std::expected<Splices, TagError> write_item_list(ByteSource& content, const GenericTag& tag,
                                                 const WriteSettings& settings) {
  auto body = mp4_ilst::render(tag);
  if (!body) return std::unexpected(body.error());
  Bytes ilst;
  if (!body->empty()) mp4::put_atom(ilst, fourcc("ilst"), *body);

  auto top = mp4::read_top_level(content, /*stop_at_moov=*/false);
  if (!top) return std::unexpected(top.error().tag_error());
  if (std::ranges::none_of(*top, [](const Atom& a) { return a.is("moov"); })) {
    return std::unexpected(TagError::format_error(AudioFormat::MP4, "Could not find \"moov\" atom in target file"));
  }
  auto moov = read_moov(content, *top);
  if (!moov) return std::unexpected(moov.error().tag_error());
  if (moov->size > kAllocationLimit) return std::unexpected(TagError::of(TagError::Kind::TooLarge));

  auto edit = plan_edit(*moov, std::move(ilst), settings.preferred_padding);
  if (!edit) return Splices{};
  const std::int64_t delta = static_cast<std::int64_t>(edit->bytes.size()) - static_cast<std::int64_t>(edit->removed);
  Splices splices;
  if (delta != 0) {
    if (moov->size + static_cast<std::uint64_t>(delta) > kAllocationLimit) {
      return std::unexpected(TagError::of(TagError::Kind::TooLarge));
    }
    for (const Atom* ancestor : edit->ancestors) {
      auto splice = resize(*ancestor, delta);
      if (!splice) return std::unexpected(splice.error());
      if (*splice) splices.push_back(std::move(**splice));
    }
    // Everything from the end of the edit on moves by the difference.
    const std::uint64_t from = edit->at + edit->removed;
    if (auto shifted = shift_tables(content, *moov, from, delta, splices); !shifted) {
      return std::unexpected(shifted.error());
    }
    for (const Atom& atom : *top) {
      if (!atom.is("moof") && !atom.is("mfra")) continue;
      Atom fragment = atom;
      if (auto walked = mp4::read_children(content, fragment); !walked) {
        return std::unexpected(walked.error().tag_error());
      }
      if (auto shifted = shift_tables(content, fragment, from, delta, splices); !shifted) {
        return std::unexpected(shifted.error());
      }
    }
  }
  splices.push_back(Splice{edit->at, edit->removed, std::move(edit->bytes)});
  std::ranges::sort(splices, {}, &Splice::at);
  return splices;
}

constexpr TagPlacement kTags[] = {{TagFormat::MP4ItemList, write_item_list}};

}  // namespace

const Container kMp4Container = {AudioFormat::MP4, "Mp4", TagFormat::MP4ItemList, kTags, parse_mp4};

}  // namespace audio::containers
