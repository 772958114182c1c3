// Hostile bytes through the APE tag reader and writer: no crash, no
// allocation above the limit, the finder and the reader agree, and what the
// writer makes reads back and is stable under a second write.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio/byte_source.h"
#include "audio/bytes.h"
#include "audio/containers/tag_blocks.h"
#include "audio/tags/ape_tag.h"
#include "fuzz_check.h"

namespace {

using audio::GenericTag;
using audio::MemorySource;
namespace ape = audio::ape;

bool same_entries(const GenericTag& a, const GenericTag& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (!(a.entries[i].key == b.entries[i].key) || a.entries[i].value != b.entries[i].value) {
      return false;
    }
  }
  return true;
}

std::optional<GenericTag> read_trailing(std::span<const std::uint8_t> bytes) {
  MemorySource source(bytes);
  auto tag = ape::read_trailing_tag(source);
  check(tag.has_value());  // memory never fails to read
  return *tag;
}

// One APE pass over `content`, as a save runs it.
bool write_tag(std::vector<std::uint8_t>& content, const GenericTag& tag,
               const audio::WriteSettings& settings) {
  MemorySource source(content);
  auto splices = audio::containers::write_trailing_ape(source, tag, settings);
  if (!splices) return false;
  content = audio::apply_splices(content, *splices);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  MemorySource source(bytes);

  auto trailing = read_trailing(bytes);
  auto location = ape::find_trailing_tag(source);
  check(location.has_value());
  // A tag the finder locates within the limit is the one the reader reads.
  if (*location && (*location)->end - (*location)->start <= audio::kAllocationLimit) {
    check((*location)->start <= (*location)->end && (*location)->end <= size);
    check(trailing.has_value());
    check(same_entries(*trailing, ape::parse_tag(bytes, **location)));
  }
  if (trailing) check(location->has_value());
  check(ape::read_tag_ending_at(source, size).has_value());
  check(ape::read_tag_starting_at(source, 0).has_value());
  auto leading = ape::find_tag_starting_at(source, 0);
  check(leading.has_value());
  if (*leading) {
    check((*leading)->end <= size);
    ape::parse_tag(bytes, **leading);
  }

  audio::WriteSettings settings;
  settings.respect_read_only_ape_items = size == 0 || (data[0] & 1) == 0;
  GenericTag tag = trailing ? *trailing : GenericTag(audio::TagFormat::APE);

  // The tag alone: what it writes reads back, and writing that again gives
  // the same bytes.
  std::vector<std::uint8_t> alone;
  check(write_tag(alone, tag, settings));
  if (!alone.empty()) {
    auto back = read_trailing(alone);
    check(back.has_value());
    std::vector<std::uint8_t> again = alone;
    check(write_tag(again, *back, settings));
    check(again == alone);
  }

  // Into the hostile content: a tag with items is then the trailing one.
  std::vector<std::uint8_t> content(bytes.begin(), bytes.end());
  check(write_tag(content, tag, settings));
  if (!alone.empty()) check(read_trailing(content).has_value());
  return 0;
}
