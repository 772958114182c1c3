/*
 * Loads one window of the stream and tests it offset by offset in memory, returning the first
 * absolute position the callback accepts.
 */
#include "frame_search.h"

#include "../detect.h"

namespace audio::containers {

std::expected<std::optional<std::uint64_t>, IoError> find_first_frame(ByteSource& source,
                                                                      std::uint64_t from,
                                                                      std::size_t header_size,
                                                                      HeaderTest is_header) {
  // The extra header_size bytes keep a header that starts exactly at the allowance whole; near the
  // end of the stream the window is shorter.
  auto window = source.read_at(from, kJunkAllowance + header_size);
  if (!window) return std::unexpected(window.error());
  std::span<const std::uint8_t> bytes(*window);
  for (std::size_t i = 0; i + header_size <= bytes.size() && i <= kJunkAllowance; ++i) {
    if (bytes[i] == 0xFF && is_header(bytes.subspan(i, header_size))) return from + i;
  }
  return std::nullopt;
}

}  // namespace audio::containers
