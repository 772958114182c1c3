// Base64 (the standard alphabet of RFC 4648, with "=" padding): how Ogg
// streams carry FLAC PICTURE blocks inside their Vorbis comments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"

namespace audio::base64 {

// Padded text, no line breaks.
std::string encode(ByteSpan bytes);

// The bytes of `text`, or nullopt when it is not Base64. ASCII white space
// anywhere is passed over (some taggers wrap long values into lines), and
// missing final padding is accepted; any other character outside the
// alphabet, padding before the end, or a length that no bytes encode to
// refuses the text.
std::optional<Bytes> decode(std::string_view text);

}  // namespace audio::base64
