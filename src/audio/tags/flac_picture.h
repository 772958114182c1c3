// The body of a FLAC PICTURE metadata block, as the FLAC format lays it out:
// picture type, MIME text, UTF-8 description, width, height, colour depth,
// colour count and the picture data, every number a 32-bit big-endian word.
// FLAC files store it as a block; Ogg streams as the Base64 value of a
// METADATA_BLOCK_PICTURE comment.
#pragma once

#include <expected>
#include <optional>

#include "../bytes.h"
#include "../generic_tag.h"
#include "../tag_error.h"

namespace audio::flac_picture {

// The picture: its type as role (a type above 255, which no format
// defines, as Other), the MIME text as a PictureMime (an empty one as no
// MIME), the description (invalid UTF-8 replaced; an empty one as none) and the four numbers as
// its geometry. A length that runs past the body fails.
std::expected<TagPicture, ParseError> parse(ByteSpan body);

// The body for `picture`: no MIME as an empty text, no description as an
// empty one; the geometry it has, else the one its image header gives, else
// zeros. Every length must fit in 32 bits; the caller bounds the whole.
Bytes render(const TagPicture& picture);
// The same body, appended to `out`.
void render_to(Bytes& out, const TagPicture& picture);

// The length of render(picture), known before it is built, so that a
// container can refuse a picture too large for it without building it.
std::uint64_t rendered_size(const TagPicture& picture);

// Width, height, depth and colour count from the header of a PNG, JPEG, GIF
// or BMP image; nullopt for other data or a header that cannot be read.
std::optional<PictureGeometry> image_geometry(ByteSpan data);

}  // namespace audio::flac_picture
