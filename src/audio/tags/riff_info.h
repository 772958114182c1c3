// RIFF INFO lists: the "LIST" chunk of type "INFO" of a WAV file, whose
// sub-chunks ("INAM", "IART", ...) each hold one NUL-terminated text.
//
// Reading gives one entry per sub-chunk in stored order: the key table's
// names ("INAM", "IART", "IPRD", "ICRD", "IGNR", "IPRT" or "ITRK", "IFRM",
// "ICMT") under their generic keys, every other sub-chunk under its own
// name as a free key, so that writing the list back keeps it. Texts lose
// their trailing NULs and are UTF-8 when they are valid UTF-8, Latin-1
// otherwise. Writing gives the sub-chunks in entry order, UTF-8 and
// NUL-terminated, each padded to an even length.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "../bytes.h"
#include "../generic_tag.h"
#include "../tag_error.h"

namespace audio::riff_info {

// The text of a chunk that stores one: trailing NULs dropped, UTF-8 when
// valid, else Latin-1. nullopt when the text would pass the allocation
// limit.
std::optional<std::string> decode_text(ByteSpan bytes);

// How many entries a read of a RIFF INFO list or of AIFF text chunks keeps
// at most: a list of thousands of empty sub-chunks would otherwise cost far
// more memory than its bytes.
std::size_t max_entries();

// The list's entries from its data behind "INFO". A sub-chunk that runs
// past the list ends it; the ones before it are kept.
GenericTag parse(ByteSpan body);

// The data of the "LIST" chunk ("INFO" and the sub-chunks), or no bytes
// when no entry has a sub-chunk to go to. TooLarge at 4 GiB.
std::expected<Bytes, TagError> render(const GenericTag& tag);

}  // namespace audio::riff_info
