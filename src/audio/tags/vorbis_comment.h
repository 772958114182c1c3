// The Vorbis comment body shared by FLAC and the Ogg codecs: a vendor
// string, a comment count and that many "NAME=value" fields, every length a
// 32-bit little-endian word. The container adds what surrounds it (the Ogg
// packet's signature and framing bit, the FLAC block header).
//
// Field names are matched by the key table ignoring ASCII case; a field the
// table does not name is kept under its own name (REPLAYGAIN_TRACK_GAIN,
// MUSICBRAINZ_TRACKID, LYRICS, ENCODER...) so that a save writes it back.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "../bytes.h"
#include "../generic_tag.h"
#include "../tag_error.h"

namespace audio::vorbis_comment {

// The name of the field that carries a FLAC PICTURE body in Base64.
inline constexpr std::string_view kPictureField = "METADATA_BLOCK_PICTURE";

struct Comments {
  std::string vendor;  // the bytes as stored, valid UTF-8 or not
  GenericTag tag{TagFormat::VorbisComment};
};

// The comments of `body`, one entry per field in stored order, values never
// split; a field without "=" is passed over. A value that is not valid
// UTF-8 is kept as its bytes under a free name, and has its invalid
// sequences replaced under a name of the key table. With
// `pictures_in_fields` (Ogg), each METADATA_BLOCK_PICTURE field that holds
// a picture becomes one (one that does not stays a field). A length or
// count that runs past the body fails, as does a count of more fields than
// a reader keeps in memory.
std::expected<Comments, ParseError> parse(ByteSpan body, bool pictures_in_fields);

// The body for `tag`: the vendor (empty when it is not valid UTF-8), then
// one field per entry in the tag's order (a generic key under its writing
// name, a free key under its own), then, with `pictures_in_fields`, one
// METADATA_BLOCK_PICTURE field per picture. A field or count that does not
// fit in 32 bits fails with TooLarge.
std::expected<Bytes, TagError> render(const GenericTag& tag, std::string_view vendor,
                                      bool pictures_in_fields);

// How many fields render writes for `tag`.
std::size_t field_count(const GenericTag& tag, bool pictures_in_fields);

}  // namespace audio::vorbis_comment
