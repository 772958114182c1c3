/*
 * Walks the chunks of a RIFF or FORM container and turns a tag change into splices, leaving the
 * content itself unmodified. Both directions share read_header and list_chunks. Reading goes
 * through chunks_for_reading, which keeps whatever chunks a broken walk found, and first_id3_tag
 * searches that list. Writing goes through open_form, which refuses a walk that overran or met too
 * many chunks, then make_chunk and rebuild; write_id3_chunk runs them in that order. Splice
 * positions are offsets in the content as it was read.
 */
#include "riff.h"

#include <algorithm>
#include <limits>

#include "../tags/id3v2.h"
#include "../tags/iff_chunk.h"

namespace audio::containers::riff {

namespace {

// The largest value a 32-bit size field holds; rebuild compares its 64-bit total with this before
// narrowing it.
constexpr std::uint64_t kMaxChunkSize = std::numeric_limits<std::uint32_t>::max();

std::uint32_t load32(ByteSpan bytes, bool big_endian) {
  return big_endian ? load_be32(bytes) : load_le32(bytes);
}

void put32(Bytes& out, std::uint32_t value, bool big_endian) {
  if (big_endian) {
    put_be32(out, value);
  } else {
    put_le32(out, value);
  }
}

// Needs at least four bytes, since copy_n checks no bounds; callers rule out short reads first.
std::array<char, 4> name_of(ByteSpan bytes) {
  std::array<char, 4> id{};
  std::copy_n(bytes.begin(), 4, id.begin());
  return id;
}

// The bytes a chunk takes: header, data and pad byte, the pad only where
// the walk has it.
std::uint64_t span_of(const Chunk& chunk, std::uint64_t end) {
  // A chunk at 12 with 3 data bytes has its padded end at 24; in a walk that ends at 23 it spans
  // 11 bytes, not 12, so cutting it takes nothing from behind the container.
  const std::uint64_t padded = chunk.data_at() + chunk.size + (chunk.size & 1);
  return std::min(padded, end) - chunk.at;
}

// For a read that succeeded but came back short, where there is no IoError to pass on.
TagError fill_failure() {
  return TagError::io_error(IoError::fixed("failed to fill whole buffer"));
}

}  // namespace

std::expected<std::optional<Header>, IoError> read_header(ByteSource& source, bool big_endian) {
  auto bytes = source.read_at(0, kHeaderSize);
  if (!bytes) return std::unexpected(bytes.error());
  // Too little content is not an I/O failure: the empty optional lets each caller choose its own
  // error for it.
  if (bytes->size() < kHeaderSize) return std::nullopt;
  ByteSpan b(*bytes);
  return Header{name_of(b), load32(b.subspan(4), big_endian), name_of(b.subspan(8))};
}

std::expected<ChunkList, IoError> list_chunks(ByteSource& source, bool big_endian,
                                              std::uint64_t end) {
  ChunkList list;
  std::uint64_t pos = kHeaderSize;
  for (;;) {
    // One past the end is where an odd last chunk without its pad ends.
    if (pos >= end) {
      list.end = WalkEnd::Complete;
      break;
    }
    // pos is below end here, so the subtraction cannot wrap. Stopping leaves pos at the leftover
    // bytes, and rebuild later appends in front of them.
    if (end - pos < kChunkHeaderSize) {
      list.end = WalkEnd::Junk;
      break;
    }
    // Tested after the end of the walk, so a container of exactly kMaxChunks chunks with nothing
    // behind them is still Complete.
    if (list.chunks.size() == kMaxChunks) {
      list.end = WalkEnd::TooMany;
      break;
    }
    auto head = source.read_at(pos, kChunkHeaderSize);
    if (!head) return std::unexpected(head.error());
    if (head->size() < kChunkHeaderSize) {  // the content is shorter than its size said
      list.end = WalkEnd::Junk;
      break;
    }
    Chunk chunk;
    chunk.id = name_of(*head);
    chunk.at = pos;
    chunk.size = load32(ByteSpan(*head).subspan(4), big_endian);
    // At least 8 bytes were left, so end - data_at() cannot wrap. With end at 100, a chunk at 80
    // that declares 50 bytes gets 12 available and counts as an overrun. It is listed all the
    // same, so that a reader can use the part that is there.
    chunk.available = std::min<std::uint64_t>(chunk.size, end - chunk.data_at());
    list.chunks.push_back(chunk);
    if (chunk.overruns()) {
      list.end = WalkEnd::Overrun;
      pos = end;
      break;
    }
    // Moves on by at least the 8 header bytes, even for an empty chunk, so the loop always ends.
    pos = chunk.data_at() + chunk.size + (chunk.size & 1);
  }
  list.next = pos;
  return list;
}

std::expected<std::optional<Bytes>, IoError> read_data(ByteSource& source, const Chunk& chunk) {
  if (chunk.available > kAllocationLimit) return std::nullopt;
  auto data = source.read_at(chunk.data_at(), chunk.available);
  if (!data) return std::unexpected(data.error());
  return std::move(*data);
}

bool is_id3_chunk(const Chunk& chunk) { return chunk.name() == "ID3 " || chunk.name() == "id3 "; }

std::expected<ChunkList, ParseError> chunks_for_reading(ByteSource& source, bool big_endian,
                                                        HeaderCheck check) {
  auto fail = [](const IoError& error) {
    return std::unexpected(ParseError::io(error));
  };
  auto size = source.size();
  if (!size) return fail(size.error());
  auto header = read_header(source, big_endian);
  if (!header) return fail(header.error());
  if (!*header || !check(**header))
    return std::unexpected(ParseError{"not a chunk container of this format"});
  // The sum is taken in 64 bits: a size field of 0xFFFFFFFF plus 8 would wrap to 7 in 32. An end
  // below 12 gives an empty list.
  auto list = list_chunks(source, big_endian, std::min(std::uint64_t{(*header)->size} + 8, *size));
  if (!list) return fail(list.error());
  return std::move(*list);
}

std::optional<GenericTag> first_id3_tag(ByteSource& source, const ChunkList& list) {
  auto found = std::find_if(list.chunks.begin(), list.chunks.end(), is_id3_chunk);
  if (found == list.chunks.end()) return std::nullopt;
  const Chunk& chunk = *found;
  if (chunk.available < id3v2::kHeaderSize) return std::nullopt;
  auto head = source.read_at(chunk.data_at(), id3v2::kHeaderSize);
  if (!head) return std::nullopt;
  auto header = id3v2::parse_header(*head);
  if (!header) return std::nullopt;
  // A tag that claims more than its chunk holds is read as far as the
  // chunk goes; never into the chunks behind it.
  const std::uint64_t room = chunk.available - id3v2::kHeaderSize;
  // With 50 bytes available, a tag that claims 100 is cut to 40, the room behind its 10-byte
  // header. The cast loses nothing, as available never exceeds the chunk's 32-bit size.
  if (header->size > room) header->size = static_cast<std::uint32_t>(room);
  auto tag = id3v2::read_tag(source, *header, chunk.data_at() + id3v2::kHeaderSize);
  if (!tag) return std::nullopt;
  return std::move(*tag);
}

// ----- Writing -----

std::expected<Form, TagError> open_form(ByteSource& content, bool big_endian, HeaderCheck check,
                                        SizeRule rule) {
  auto size = content.size();
  if (!size) return std::unexpected(TagError::io_error(size.error()));
  auto header = read_header(content, big_endian);
  if (!header) return std::unexpected(TagError::io_error(header.error()));
  if (!*header) return std::unexpected(fill_failure());
  if (auto checked = check(**header); !checked) return std::unexpected(checked.error());

  const std::uint64_t declared = std::uint64_t{(*header)->size} + 8;
  // Must come before the end is bounded below: the minimum hides that content is missing.
  if (rule == SizeRule::Strict && *size < declared) {
    return std::unexpected(TagError::of(TagError::Kind::BadSize));
  }
  Form form{**header, big_endian, std::min(declared, *size), {}};
  // The form type is part of the container: a size that does not cover it
  // would put new chunks in front of it.
  if (form.end < kHeaderSize) return std::unexpected(TagError::of(TagError::Kind::BadSize));
  auto list = list_chunks(content, big_endian, form.end);
  if (!list) return std::unexpected(TagError::io_error(list.error()));
  // Junk is let through, since the chunks in front of it are all whole.
  if (list->end == WalkEnd::Overrun) return std::unexpected(TagError::of(TagError::Kind::BadSize));
  if (list->end == WalkEnd::TooMany) return std::unexpected(TagError::of(TagError::Kind::TooLarge));
  form.list = std::move(*list);
  return form;
}

std::expected<Bytes, TagError> make_chunk(std::string_view name, ByteSpan data, bool big_endian) {
  Bytes out;
  out.reserve(kChunkHeaderSize + data.size() + 1);
  auto put = iff::put_chunk(out, name, {data}, big_endian);
  if (!put) return std::unexpected(put.error());
  return out;
}

std::expected<Splices, TagError> rebuild(const Form& form, std::span<const Chunk> cut, Bytes bytes,
                                         Placement placement) {
  if (cut.empty() && bytes.empty()) return Splices{};
  const ChunkList& list = form.list;
  const std::uint64_t append_at = std::min(list.next, form.end);
  // Relies on `cut` being in file order. When the last chunk is cut, its missing pad no longer
  // matters: the chunk before it was padded, or the walk would have ended there.
  const bool last_cut =
      !cut.empty() && !list.chunks.empty() && cut.back().at == list.chunks.back().at;
  const bool at_end = placement == Placement::AtEnd || cut.empty();
  // Behind an odd last chunk without its pad, a new chunk would start one
  // byte early for every reader.
  if (at_end && !bytes.empty() && list.next > form.end && !last_cut) bytes.insert(bytes.begin(), 0);

  std::uint64_t removed = 0;
  for (const Chunk& chunk : cut) removed += span_of(chunk, form.end);
  // Cannot go below zero: the chunks lie between 12 and form.end, so at least the 4 bytes of the
  // form type remain. An inserted pad byte is already counted in bytes.
  const std::uint64_t size = form.end - 8 - removed + bytes.size();
  if (size > kMaxChunkSize) return std::unexpected(TagError::of(TagError::Kind::TooLarge));

  Splices splices;
  if (size != form.header.size) {
    Bytes field;
    put32(field, static_cast<std::uint32_t>(size), form.big_endian);
    splices.push_back(Splice{4, 4, std::move(field)});
  }
  for (std::size_t i = 0; i < cut.size(); ++i) {
    Splice splice{cut[i].at, span_of(cut[i], form.end), {}};
    // bytes is moved from here only when at_end is false, so the append below never sees the
    // emptied buffer.
    if (i == 0 && !at_end) splice.bytes = std::move(bytes);
    splices.push_back(std::move(splice));
  }
  if (at_end && !bytes.empty()) splices.push_back(Splice{append_at, 0, std::move(bytes)});
  return splices;
}

std::expected<Splices, TagError> write_id3_chunk(ByteSource& content, const GenericTag& tag,
                                                 const WriteSettings& settings, bool big_endian,
                                                 HeaderCheck check) {
  auto form = open_form(content, big_endian, check, SizeRule::Strict);
  if (!form) return std::unexpected(form.error());
  auto rendered = id3v2::render_tag(tag, settings);
  if (!rendered) return std::unexpected(rendered.error());
  Bytes chunk;
  // An empty rendering leaves `chunk` empty, so rebuild only cuts, and without any ID3 chunk to
  // cut it returns no splices.
  if (!rendered->empty()) {
    auto made = make_chunk(settings.uppercase_id3_chunk ? "ID3 " : "id3 ", *rendered, big_endian);
    if (!made) return std::unexpected(made.error());
    chunk = std::move(*made);
  }
  // Every ID3 chunk goes, not only the first: readers take the first, so a
  // second one left behind would be read in place of the tag just written.
  std::vector<Chunk> cut;
  std::copy_if(form->list.chunks.begin(), form->list.chunks.end(), std::back_inserter(cut),
               is_id3_chunk);
  return rebuild(*form, cut, std::move(chunk), Placement::AtEnd);
}

}  // namespace audio::containers::riff
