// The MP4 item list: the body of an "ilst" atom (moov/udta/meta/ilst), one
// item atom per field, each holding its values in "data" atoms.
//
// A data atom holds a type indicator (1 UTF-8, 2 UTF-16, 21 and 22 signed
// and unsigned integers, 0 implicit: given by the item, 13 JPEG, 14 PNG,
// 12 GIF, 27 BMP), a locale and the value. The items of the key table
// become entries, one per data atom in order; "trkn" and "disk" become
// number and total entries; "gnre" (an ID3v1 genre number plus one) becomes
// the genre's name; each "covr" data atom becomes a picture. Every other
// item (and one whose values the key table's reading cannot take) is kept
// as an opaque item holding its atom's body, and is written back byte for
// byte.
//
// Reentrant; no state.
#pragma once

#include <expected>

#include "../bytes.h"
#include "../generic_tag.h"
#include "../tag_error.h"

namespace audio::mp4_ilst {

// The freeform namespace of ArtistsKey and of free keys written by us.
inline constexpr std::string_view kItunesMean = "com.apple.iTunes";

// The tag of an "ilst" body. Pictures: MP4 stores no picture kind, and the
// first "covr" picture is what players show as the cover, so it reads as
// the front cover and any further ones as `Other`. Damage (an atom size
// under 8 or past its item, a data atom shorter than its header, a "trkn"
// or "disk" shorter than a number and a total, a "mean" or "name" atom
// past its item, too many atoms) fails.
std::expected<GenericTag, ParseError> parse(ByteSpan body);

// The "ilst" body for `tag`: the entries grouped into one item per key in
// the order they first appear, then the pictures as one "covr" item, then
// the opaque items (minus those standing for a key that the entries now
// give). Fails with "Attempted to write an unsupported picture format" for
// a picture that is not JPEG, PNG, GIF or BMP or has no MIME type, for a
// track or disc number above 65535, and with TooLarge for a list above the
// allocation limit.
std::expected<Bytes, TagError> render(const GenericTag& tag);

}  // namespace audio::mp4_ilst
