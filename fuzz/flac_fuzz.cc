// Hostile bytes through the FLAC metadata walk, the Vorbis comment codec
// and the PICTURE codec: no crash, no allocation above the limit; what each
// codec writes reads back as what it was made from, and writing that again
// gives the same bytes; a FLAC save pass returns splices that fit the
// content, stay out of the frames, and leave a file that reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio/byte_source.h"
#include "audio/bytes.h"
#include "audio/containers/flac.h"
#include "audio/containers/tag_blocks.h"
#include "audio/layout.h"
#include "audio/parsed_audio.h"
#include "audio/tags/flac_picture.h"
#include "audio/tags/vorbis_comment.h"
#include "fuzz_check.h"

namespace {

using audio::Bytes;
using audio::GenericTag;
using audio::MemorySource;
namespace flac = audio::containers::flac;
namespace vorbis_comment = audio::vorbis_comment;
namespace flac_picture = audio::flac_picture;

// Geometry counts too, so a picture whose pixel data survives but whose recorded dimensions change
// is a mismatch.
bool same_picture(const audio::TagPicture& a, const audio::TagPicture& b) {
  return a.role == b.role && a.mime == b.mime && a.description == b.description && a.data == b.data &&
         a.geometry == b.geometry;
}

// Entries and pictures are compared index by index, so a codec that keeps them all but reorders
// them fails. The tag's format is not compared.
bool same_tag(const GenericTag& a, const GenericTag& b) {
  if (a.entries.size() != b.entries.size() || a.pictures.size() != b.pictures.size()) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (!(a.entries[i].key == b.entries[i].key) || a.entries[i].value != b.entries[i].value) return false;
  }
  for (std::size_t i = 0; i < a.pictures.size(); ++i) {
    if (!same_picture(a.pictures[i], b.pictures[i])) return false;
  }
  return true;
}

// Both parses and both renders must get the same pictures_in_fields, or the two sides would differ
// by mode and not by a codec error.
void comments(std::span<const std::uint8_t> bytes, bool pictures_in_fields) {
  auto parsed = vorbis_comment::parse(bytes, pictures_in_fields);
  if (!parsed) return;
  auto body = vorbis_comment::render(parsed->tag, parsed->vendor, pictures_in_fields);
  // Whatever parse accepts, render must accept: a refusal here aborts, unlike the refused save in
  // file().
  check(body.has_value());
  auto back = vorbis_comment::parse(*body, pictures_in_fields);
  check(back.has_value());
  check(same_tag(back->tag, parsed->tag));
  auto again = vorbis_comment::render(back->tag, back->vendor, pictures_in_fields);
  // same_tag does not see the vendor string; it is carried into the second render, so this byte
  // comparison is what covers it.
  check(again.has_value() && *again == *body);
}

void picture(std::span<const std::uint8_t> bytes) {
  // The result is dropped: the call only runs the image header reader over raw input, whether or
  // not the bytes parse as a PICTURE body.
  flac_picture::image_geometry(bytes);
  auto parsed = flac_picture::parse(bytes);
  if (!parsed) return;
  Bytes body = flac_picture::render(*parsed);
  // The size computed ahead must match the bytes really rendered.
  check(body.size() == flac_picture::rendered_size(*parsed));
  auto back = flac_picture::parse(body);
  check(back.has_value() && same_picture(*back, *parsed));
  check(flac_picture::render(*back) == body);
}

void file(std::span<const std::uint8_t> bytes) {
  MemorySource source(bytes);
  auto parsed = flac::parse(source);
  if (!parsed) return;
  auto metadata = flac::walk_metadata(source, audio::containers::leading_id3v2_end(source).value());
  check(metadata.has_value());

  // Without a leading Vorbis comment tag the pass writes an empty one, which takes the nullptr
  // branch at the end.
  GenericTag tag = !parsed->tags.empty() && parsed->tags[0].format == audio::TagFormat::VorbisComment
                       ? parsed->tags[0]
                       : GenericTag(audio::TagFormat::VorbisComment);
  auto splices = flac::write_comments(source, tag, audio::WriteSettings{});
  if (!splices) return;  // a picture or comment too large for a block
  // A splice may end exactly at the first frame: with frames at 100, removing 10 bytes at 90
  // passes and removing 11 fails.
  for (const audio::Splice& s : *splices) check(s.at + s.removed <= metadata->frames);
  audio::Layout layout(bytes.size());
  check(layout.apply(*splices));
  Bytes saved = layout.materialize(bytes);
  // The metadata may change length, so the frames are matched from the end: for 1000 bytes with
  // frames at 100, the last 900 must be the same.
  check(std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(metadata->frames), bytes.end(),
                   saved.end() - static_cast<std::ptrdiff_t>(bytes.size() - metadata->frames)));

  MemorySource again(saved);
  auto reparsed = flac::parse(again);
  check(reparsed.has_value());
  const audio::GenericTag* written = audio::find_tag(*reparsed, audio::TagFormat::VorbisComment);
  // An empty tag must leave no comment tag for the reader to find, rather than one without
  // entries.
  if (tag.entries.empty() && tag.pictures.empty()) {
    check(written == nullptr);
  } else {
    check(written != nullptr && same_tag(*written, tag));
  }
}

}  // namespace

// The codecs get the raw input directly, so they are reached even when it is no FLAC file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  comments(bytes, false);
  comments(bytes, true);
  picture(bytes);
  file(bytes);
  return 0;
}
