#include "tag_blocks.h"

#include "../tags/ape_tag.h"
#include "../tags/id3v1.h"
#include "../tags/id3v2.h"

namespace audio::containers {

namespace {

// Stacked ID3v2 tags are rare; a bound keeps a file of nothing but empty
// headers from costing more than a few reads.
constexpr int kMaxStackedTags = 8;
constexpr std::size_t kId3v2FooterSize = 10;

IoError as_io_error(const ParseError& error) { return IoError::fixed(error.why); }


}  // namespace

// ----- Where the tags lie -----

std::expected<LeadingId3v2, IoError> locate_leading_id3v2(ByteSource& content, std::uint64_t from) {
  auto size = content.size();
  if (!size) return std::unexpected(size.error());
  LeadingId3v2 out{from, false};
  for (int count = 0;; ++count) {
    if (out.end > *size) return out;
    auto head = content.read_at(out.end, id3v2::kHeaderSize);
    if (!head) return std::unexpected(head.error());
    auto header = id3v2::parse_header(*head);
    if (!header) return out;
    const std::uint64_t remaining = *size - out.end;
    const std::uint64_t body_end = id3v2::kHeaderSize + std::uint64_t{header->size};
    if (count == kMaxStackedTags || body_end > remaining) {
      out.refused = true;
      return out;
    }
    std::uint64_t total = body_end;
    // A footer flag without its footer is common enough: the bytes behind
    // the body belong to the tag only when they are the footer.
    if (header->has_footer() && remaining - body_end >= kId3v2FooterSize) {
      auto footer = content.read_at(out.end + body_end, 3);
      if (!footer) return std::unexpected(footer.error());
      if (has_signature(*footer, 0, "3DI")) total += kId3v2FooterSize;
    }
    out.end += total;
  }
}

std::expected<std::uint64_t, IoError> leading_id3v2_end(ByteSource& content) {
  auto leading = locate_leading_id3v2(content);
  if (!leading) return std::unexpected(leading.error());
  return leading->refused ? 0 : leading->end;
}

std::expected<bool, IoError> ends_with_id3v1(ByteSource& content, std::uint64_t size,
                                             std::uint64_t leading_end) {
  if (size < id3v1::kBlockSize || size - id3v1::kBlockSize < leading_end) return false;
  auto last = content.read_at(size - id3v1::kBlockSize, id3v1::kBlockSize);
  if (!last) return std::unexpected(last.error());
  return last->size() == id3v1::kBlockSize && id3v1::is_trailing_block(*last);
}

std::expected<TrailingLayout, IoError> locate_trailing_tags(ByteSource& content,
                                                            std::uint64_t size,
                                                            std::uint64_t leading_end,
                                                            bool with_ape) {
  TrailingLayout out;
  auto block = ends_with_id3v1(content, size, leading_end);
  if (!block) return std::unexpected(block.error());
  out.id3v1_start = *block ? size - id3v1::kBlockSize : size;
  if (with_ape) {
    auto ape = ape::find_tag_ending_at(content, out.id3v1_start);
    if (!ape) return std::unexpected(as_io_error(ape.error()));
    // A tag that would reach into the leading tags is not ours to replace.
    if (*ape && (*ape)->start >= leading_end) out.ape = **ape;
  }
  return out;
}

std::expected<std::optional<ape::TagLocation>, IoError> locate_leading_ape(
    ByteSource& content, std::uint64_t leading_end, const TrailingLayout& trailing) {
  auto found = ape::find_tag_starting_at(content, leading_end);
  if (!found) return std::unexpected(as_io_error(found.error()));
  if (*found && (*found)->end > trailing.start()) return std::optional<ape::TagLocation>{};
  return *found;
}

// ----- Reading -----

std::expected<LeadingTag, ParseError> read_leading_id3v2(ByteSource& source) {
  auto leading = locate_leading_id3v2(source);
  if (!leading) return std::unexpected(ParseError::io(leading.error()));
  if (leading->refused) {
    return std::unexpected(ParseError{"leading ID3v2 tags run past the end or stack too deep"});
  }
  LeadingTag out;
  out.end = leading->end;
  if (leading->end == 0) return out;
  auto head = source.read_at(0, id3v2::kHeaderSize);
  if (!head) return std::unexpected(ParseError::io(head.error()));
  auto header = id3v2::parse_header(*head);
  if (!header) return std::unexpected(ParseError{"the leading ID3v2 header changed"});
  auto tag = id3v2::read_tag(source, *header, id3v2::kHeaderSize);
  if (!tag) return std::unexpected(tag.error());
  out.tag = std::move(*tag);
  return out;
}

std::expected<TrailingTags, ParseError> read_trailing_tags(ByteSource& source,
                                                           const TrailingLayout& layout,
                                                           const AudioStart& audio) {
  TrailingTags out;
  auto size = source.size();
  if (!size) return std::unexpected(ParseError::io(size.error()));
  // An ID3v1 block may not begin inside the first unit, whose bytes a save
  // would overwrite; where the content ends inside that unit (a cut file),
  // not before its start.
  const std::uint64_t id3v1_floor = audio.end <= *size ? audio.end : audio.start;
  if (layout.id3v1_start < *size && layout.id3v1_start >= id3v1_floor) {
    auto block = source.read_at(layout.id3v1_start, id3v1::kBlockSize);
    if (!block) return std::unexpected(ParseError::io(block.error()));
    out.id3v1 = id3v1::parse_block(*block);
  }
  // A damaged APE tag is no tag (nullopt): the audio is still readable and
  // its other tags are intact.
  if (layout.ape && layout.ape->start >= audio.end) {
    auto ape = ape::read_tag_at(source, *layout.ape);
    if (!ape) return std::unexpected(ape.error());
    if (*ape) out.ape = std::move(**ape);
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
  auto leading_end = leading_id3v2_end(content);
  if (!leading_end) return std::unexpected(TagError::io_error(leading_end.error()));
  auto has_block = ends_with_id3v1(content, *size, *leading_end);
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
  auto leading_end = leading_id3v2_end(content);
  if (!leading_end) return std::unexpected(TagError::io_error(leading_end.error()));
  auto layout = locate_trailing_tags(content, *size, *leading_end, /*with_ape=*/true);
  if (!layout) return std::unexpected(TagError::io_error(layout.error()));
  auto leading = locate_leading_ape(content, *leading_end, *layout);
  if (!leading) return std::unexpected(TagError::io_error(leading.error()));
  // A footer whose tag would reach into the first unit of audio is not
  // ours to replace.
  if (layout->ape && layout->ape->start < audio_end) layout->ape.reset();

  std::vector<ape::OldTag> old;
  for (auto* location : {&layout->ape, &*leading}) {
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

  // The new tag takes the place of the trailing one, or goes in front of
  // the ID3v1 block (the end, without one), never into the first unit.
  std::uint64_t replace_start = layout->start();
  if (replace_start < audio_end) replace_start = *size;
  const std::uint64_t replace_end = layout->ape ? layout->ape->end : replace_start;
  Splices splices;
  if (*leading) splices.push_back(Splice{(*leading)->start, (*leading)->end - (*leading)->start, {}});
  if (replace_end > replace_start || !rendered->empty()) {
    splices.push_back(Splice{replace_start, replace_end - replace_start, std::move(*rendered)});
  }
  return splices;
}

}  // namespace audio::containers
