// Fuzzes the ID3v2 reader and writer: header, frames, and the writing of
// whatever was read. Input that does not open with a header is taken as a
// tag body, its first two bytes choosing the version and the header flags,
// so that the frame walk is reached without the fuzzer having to find "ID3".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio/containers/tag_blocks.h"
#include "audio/layout.h"
#include "audio/tags/id3v2.h"

namespace {

using audio::GenericKey;

// Genres and the totals of the TRCK/TPOS pairs are read by rules that a
// written tag does not always reproduce (a total without a number is written
// as "0/total", which reads back as a text total), so the fixed-point check
// leaves them out.
audio::GenericTag without_lossy_keys(const audio::GenericTag& tag) {
  audio::GenericTag out = tag;
  std::erase_if(out.entries, [](const audio::TagEntry& e) {
    return e.key.is(GenericKey::GenreKey) || e.key.is(GenericKey::TrackOfKey) ||
           e.key.is(GenericKey::DiscOfKey);
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  audio::id3v2::Header header;
  std::span<const std::uint8_t> body;
  if (auto parsed = audio::id3v2::parse_header(input)) {
    header = *parsed;
    body = input.subspan(audio::id3v2::kHeaderSize);
  } else {
    if (size < 2) return 0;
    header.major = static_cast<std::uint8_t>(2 + input[0] % 3);
    header.flags = input[1];
    body = input.subspan(2);
    header.size = static_cast<std::uint32_t>(body.size());
  }

  auto tag = audio::id3v2::parse_tag(header, body);
  if (!tag) return 0;

  audio::WriteSettings settings;
  settings.preferred_padding = 16;
  if (!audio::id3v2::render_tag(*tag, settings)) std::abort();

  // What the writer makes must read back, and reading it must give a tag
  // that writes the same bytes: the writer's output is its own fixed point.
  auto rendered = audio::id3v2::render_tag(without_lossy_keys(*tag), settings);
  if (!rendered) std::abort();
  if (!rendered->empty()) {
    auto again_header = audio::id3v2::parse_header(*rendered);
    if (!again_header || again_header->total_size() != rendered->size()) std::abort();
    auto again = audio::id3v2::parse_tag(
        *again_header, std::span(*rendered).subspan(audio::id3v2::kHeaderSize));
    if (!again) std::abort();
    auto rendered_again = audio::id3v2::render_tag(*again, settings);
    if (!rendered_again || *rendered_again != *rendered) std::abort();
  }

  // The leading-tag writers over the hostile content itself: what they
  // splice fits the content.
  audio::MemorySource content(input);
  auto written = audio::containers::write_leading_id3v2(content, *tag, settings);
  if (!written) std::abort();
  audio::Layout layout(input.size());
  if (!layout.apply(std::move(*written))) std::abort();
  auto stripped = audio::containers::strip_leading_id3v2(content, *tag, settings);
  if (!stripped || !audio::Layout(input.size()).apply(std::move(*stripped))) std::abort();
  return 0;
}
