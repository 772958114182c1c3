// One chunk of a RIFF or IFF container as written: a 4-byte name, a 4-byte
// size in the container's byte order, the data, and one zero pad byte after
// odd-sized data that the size does not count. The WAV and AIFF containers,
// the INFO sub-chunks and the AIFF text chunks are all written so.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "../bytes.h"
#include "../tag_error.h"

namespace audio::iff {

// Appends the chunk whose data is `parts` one after the other. TooLarge
// (and nothing appended) at 2^32 data bytes or more.
inline std::expected<void, TagError> put_chunk(Bytes& out, std::string_view name,
                                               std::initializer_list<ByteSpan> parts,
                                               bool big_endian) {
  std::uint64_t size = 0;
  for (ByteSpan part : parts) size += part.size();
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(TagError::of(TagError::Kind::TooLarge));
  }
  put_text(out, name);
  if (big_endian) {
    put_be32(out, static_cast<std::uint32_t>(size));
  } else {
    put_le32(out, static_cast<std::uint32_t>(size));
  }
  for (ByteSpan part : parts) put_bytes(out, part);
  if (size & 1) out.push_back(0);
  return {};
}

}  // namespace audio::iff
