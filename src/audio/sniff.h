// The content-type sniffer: names the media type of a byte string from its
// leading bytes.
//
// It is an ordered, constant table of signature tests; the answer is the
// MIME text of the first row whose test accepts the bytes, whatever kind of
// content the row describes (a picture that happens to start like a Windows
// executable is named as one). Pictures are the reason it exists: writing a
// cover takes the picture's MIME type from here before trusting the caller.
//
// The table never changes, so the sniffer is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace audio {

// One row of the table: its answer and its test on the leading bytes.
struct SniffRow {
  std::string_view mime;
  bool (*accepts)(std::span<const std::uint8_t> bytes);
};

// Every row in table order (96 of them).
std::span<const SniffRow> sniff_rows();

// The MIME text of the first row that accepts `bytes`; nothing when no row
// does (empty data included).
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes);

}  // namespace audio
