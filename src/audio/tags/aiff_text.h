// AIFF text chunks: "NAME", "AUTH", "(c) " and "ANNO", each one text, and
// "COMT", a count of comments, each with a time stamp, a marker and a text.
//
// Reading gives, in chunk order: "NAME" as TitleKey, "AUTH" as ArtistKey,
// "ANNO" and every comment of "COMT" as CommentKey, and "(c) " under the
// free key "(c) ". A comment of "COMT" carries the description "COMT", and
// its time stamp and marker ride in the opaque item "COMT" (six bytes per
// such comment, in order: the big-endian time stamp and marker), so that
// writing the tag gives the chunk back as it was. Texts are decoded as
// RIFF INFO texts are (see riff_info::decode_text).
//
// Writing gives one chunk per entry in entry order, UTF-8, and one "COMT"
// chunk holding every comment described "COMT" at the place of the first.
#pragma once

#include <expected>
#include <string_view>

#include "../bytes.h"
#include "../generic_tag.h"
#include "../tag_error.h"

namespace audio::aiff_text {

// The description of a CommentKey entry that is a comment of "COMT", and
// the id of the opaque item with the comments' time stamps and markers.
inline constexpr std::string_view kCommentsChunk = "COMT";

// Whether a chunk of this name is a text chunk.
bool is_text_chunk(std::string_view name);

// Adds what the text chunk `name` holds to `tag` (an AIFFText tag), behind
// what it holds already. A "COMT" chunk shorter than its count says gives
// the comments that it holds whole.
void read_chunk(GenericTag& tag, std::string_view name, ByteSpan data);

// The text chunks of `tag`, each with its header and pad byte, or no bytes
// when no entry has a chunk to go to. TooLarge for a chunk of 4 GiB.
std::expected<Bytes, TagError> render(const GenericTag& tag);

}  // namespace audio::aiff_text
