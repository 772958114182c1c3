// The placement writers applied to a content in memory, for tests that look
// at the bytes a pass leaves: each runs the writer over the content and
// lays its splices over it, as one pass of a save does.
#pragma once

#include <expected>
#include <vector>

#include "audio/byte_source.h"
#include "audio/bytes.h"
#include "audio/container.h"
#include "audio/containers/tag_blocks.h"
#include "audio/write_settings.h"

namespace splice_writers {

inline std::expected<void, audio::TagError> run(audio::TagWriter writer,
                                                std::vector<std::uint8_t>& content,
                                                const audio::GenericTag& tag,
                                                const audio::WriteSettings& settings = {}) {
  audio::MemorySource source(content);
  auto splices = writer(source, tag, settings);
  if (!splices) return std::unexpected(splices.error());
  content = audio::apply_splices(content, *splices);
  return {};
}

inline auto write_block(std::vector<std::uint8_t>& content, const audio::GenericTag& tag) {
  return run(audio::containers::write_trailing_id3v1, content, tag);
}
inline auto write_tag(std::vector<std::uint8_t>& content, const audio::GenericTag& tag,
                      const audio::WriteSettings& settings) {
  return run(audio::containers::write_trailing_ape, content, tag, settings);
}
inline auto write_leading_tag(std::vector<std::uint8_t>& content, const audio::GenericTag& tag,
                              const audio::WriteSettings& settings) {
  return run(audio::containers::write_leading_id3v2, content, tag, settings);
}
inline void strip_leading_tag(std::vector<std::uint8_t>& content) {
  (void)run(audio::containers::strip_leading_id3v2, content, audio::GenericTag(audio::TagFormat::ID3v2));
}

}  // namespace splice_writers
