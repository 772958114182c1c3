#include "tag_blocks.h"

#include <algorithm>

#include "../tags/ape_tag.h"
#include "../tags/id3v1.h"
#include "../tags/id3v2.h"

namespace audio::containers {

namespace {

// Stacked ID3v2 tags are rare; a bound keeps a file of nothing but empty
// headers from costing more than a few reads.
constexpr int kMaxStackedTags = 8;

ParseError io_failure(const IoError& error) { return ParseError{describe_io_error(error)}; }

TagError write_failure(const ParseError& error) {
  // The locating functions fail only when the content cannot be read.
  return TagError::io_error(IoError::fixed(error.why));
}

// Whether the content ends in an ID3v1 block (see id3v1::is_trailing_block).
std::expected<bool, IoError> ends_with_id3v1(ByteSource& content, std::uint64_t size) {
  if (size < id3v1::kBlockSize) return false;
  auto last = content.read_at(size - id3v1::kBlockSize, id3v1::kBlockSize);
  if (!last) return std::unexpected(last.error());
  return last->size() == id3v1::kBlockSize && id3v1::is_trailing_block(*last);
}

}  // namespace

std::expected<std::uint64_t, IoError> leading_id3v2_end(ByteSource& content) {
  auto size = content.size();
  if (!size) return std::unexpected(size.error());
  std::uint64_t end = 0;
  for (int i = 0; i < kMaxStackedTags; ++i) {
    auto head = content.read_at(end, id3v2::kHeaderSize);
    if (!head) return std::unexpected(head.error());
    auto header = id3v2::parse_header(*head);
    if (!header || header->total_size() > *size - end) break;
    end += header->total_size();
  }
  return end;
}

std::expected<LeadingTag, ParseError> read_leading_id3v2(ByteSource& source, std::uint64_t size) {
  LeadingTag out;
  auto head = source.read_at(0, id3v2::kHeaderSize);
  if (!head) return std::unexpected(io_failure(head.error()));
  auto header = id3v2::parse_header(*head);
  if (!header) return out;
  if (header->total_size() > size) return std::unexpected(ParseError{"ID3v2 tag runs past the end"});
  auto tag = id3v2::read_tag(source, *header, id3v2::kHeaderSize);
  if (!tag) return std::unexpected(tag.error());
  out.tag = std::move(*tag);
  auto end = leading_id3v2_end(source);
  if (!end) return std::unexpected(io_failure(end.error()));
  out.end = *end;
  return out;
}

std::expected<TrailingTags, ParseError> read_trailing_tags(ByteSource& source, std::uint64_t size,
                                                           const AudioStart& audio,
                                                           bool with_ape) {
  TrailingTags out;
  // An ID3v1 block may not begin inside the first unit, whose bytes a save
  // would overwrite; where the content ends inside that unit (a cut file),
  // not before its start.
  const std::uint64_t id3v1_floor = audio.end <= size ? audio.end : audio.start;
  if (size >= id3v1_floor + id3v1::kBlockSize) {
    auto v1 = id3v1::read_trailing_block(source);
    if (!v1) return std::unexpected(v1.error());
    out.id3v1 = std::move(*v1);
  }
  if (with_ape && size >= audio.end + ape::kFooterSize) {
    auto location = ape::find_trailing_tag(source);
    if (!location) return std::unexpected(location.error());
    // A damaged APE tag is no tag (nullopt): the audio is still readable
    // and its other tags are intact.
    if (*location && (*location)->start >= audio.end) {
      auto ape = ape::read_tag_at(source, **location);
      if (!ape) return std::unexpected(ape.error());
      if (*ape) out.ape = std::move(**ape);
    }
  }
  return out;
}

// ----- Writers -----

std::expected<Splices, TagError> write_leading_id3v2(ByteSource& content, const GenericTag& tag,
                                                     const WriteSettings& settings) {
  auto rendered = id3v2::render_tag(tag, settings);
  if (!rendered) return std::unexpected(rendered.error());
  auto end = leading_id3v2_end(content);
  if (!end) return std::unexpected(TagError::io_error(end.error()));
  if (*end == 0 && rendered->empty()) return Splices{};
  return Splices{Splice{0, *end, std::move(*rendered)}};
}

std::expected<Splices, TagError> strip_leading_id3v2(ByteSource& content, const GenericTag&,
                                                     const WriteSettings&) {
  auto end = leading_id3v2_end(content);
  if (!end) return std::unexpected(TagError::io_error(end.error()));
  if (*end == 0) return Splices{};
  return Splices{Splice{0, *end, {}}};
}

std::expected<Splices, TagError> write_trailing_id3v1(ByteSource& content, const GenericTag& tag,
                                                      const WriteSettings&) {
  auto size = content.size();
  if (!size) return std::unexpected(TagError::io_error(size.error()));
  auto has_block = ends_with_id3v1(content, *size);
  if (!has_block) return std::unexpected(TagError::io_error(has_block.error()));
  auto block = id3v1::render_block(tag);
  if (*has_block) {
    Bytes bytes = block ? Bytes(block->begin(), block->end()) : Bytes{};
    return Splices{Splice{*size - id3v1::kBlockSize, id3v1::kBlockSize, std::move(bytes)}};
  }
  if (!block) return Splices{};
  return Splices{Splice{*size, 0, Bytes(block->begin(), block->end())}};
}

std::expected<Splices, TagError> write_trailing_ape(ByteSource& content, const GenericTag& tag,
                                                    const WriteSettings& settings) {
  return write_trailing_ape_behind(content, tag, settings, 0);
}

std::expected<Splices, TagError> write_trailing_ape_behind(ByteSource& content,
                                                           const GenericTag& tag,
                                                           const WriteSettings& settings,
                                                           std::uint64_t audio_end) {
  auto size = content.size();
  if (!size) return std::unexpected(TagError::io_error(size.error()));
  auto audio_start = leading_id3v2_end(content);
  if (!audio_start) return std::unexpected(TagError::io_error(audio_start.error()));

  auto leading = ape::find_tag_starting_at(content, *audio_start);
  if (!leading) return std::unexpected(write_failure(leading.error()));
  auto trailing = ape::find_trailing_tag(content);
  if (!trailing) return std::unexpected(write_failure(trailing.error()));
  // A footer whose tag would reach into the leading ID3v2 tag, or into
  // the audio, is not ours to replace.
  const std::uint64_t kept_end = std::max(*audio_start, audio_end);
  if (*trailing && (*trailing)->start < kept_end) trailing->reset();
  // A file of nothing but tags: the leading and the trailing tag are one.
  if (*leading && *trailing && (*trailing)->start < (*leading)->end) leading->reset();

  std::vector<ape::OldTag> old;
  for (auto* location : {&*trailing, &*leading}) {
    if (!*location) continue;
    auto items = ape::read_item_bytes(content, **location);
    if (!items) return std::unexpected(items.error());
    // Only a tag whose items fill it is replaced: what else a footer
    // claims may be audio, so it stays, and the new tag goes behind it.
    if (!ape::items_fill_tag(*items, **location)) {
      location->reset();
      continue;
    }
    if (settings.respect_read_only_ape_items) old.push_back(ape::OldTag{**location, std::move(*items)});
  }
  auto rendered = ape::render_tag(tag, old);
  if (!rendered) return std::unexpected(rendered.error());

  std::uint64_t replace_start = *size;
  std::uint64_t replace_end = *size;
  if (*trailing) {
    replace_start = (*trailing)->start;
    replace_end = (*trailing)->end;
  } else {
    auto has_block = ends_with_id3v1(content, *size);
    if (!has_block) return std::unexpected(TagError::io_error(has_block.error()));
    std::uint64_t tags_end = std::max(*leading ? (*leading)->end : *audio_start, kept_end);
    if (*has_block && *size - id3v1::kBlockSize >= tags_end) {
      replace_start = replace_end = *size - id3v1::kBlockSize;
    }
  }
  Splices splices;
  if (*leading) splices.push_back(Splice{(*leading)->start, (*leading)->end - (*leading)->start, {}});
  if (replace_end > replace_start || !rendered->empty()) {
    splices.push_back(Splice{replace_start, replace_end - replace_start, std::move(*rendered)});
  }
  return splices;
}

}  // namespace audio::containers
