/*
 * Reads FLAC metadata into one tag and turns a changed tag into splices that leave the audio
 * frames as they are. Both directions find the end of a leading ID3v2 tag and run walk_metadata
 * from there, which yields a checked block list. parse then reads the comment and picture bodies;
 * write_comments fetches the old vendor string, renders the new blocks and cuts the old ones.
 * Offsets hold only for the content they were read from, so each call walks it anew. Failures
 * travel as WalkFailure until each direction turns them into its own error type.
 */
#include "flac.h"

#include <algorithm>
#include <array>

#include "../tags/flac_picture.h"
#include "../tags/vorbis_comment.h"
#include "rows.h"
#include "tag_blocks.h"

namespace audio::containers::flac {

namespace {

constexpr std::size_t kHeaderSize = 4;
// The top bit of a header's first byte; the other seven bits are the block type.
constexpr std::uint8_t kLastFlag = 0x80;

// A block list, a picture list: each far above what real files hold, and
// within the allocation limit with vector growth.
constexpr std::size_t kMaxBlocks = kAllocationLimit / (2 * sizeof(MetadataBlock));
constexpr std::size_t kMaxPictures = kAllocationLimit / (2 * sizeof(TagPicture));

// Real files have a handful of blocks: their headers are read one by one,
// so that a read never touches a byte of the frames. A file of many small
// blocks is read in windows, which may reach a little past the metadata,
// instead of costing one read per block.
constexpr std::size_t kBlocksReadOneByOne = 64;
constexpr std::size_t kWindow = 4096;

// Serves block headers from the bytes last read, and reads again only when a header is not wholly
// inside them. The walk asks for growing offsets, so one window is enough.
class HeaderReader {
 public:
  HeaderReader(ByteSource& content, std::uint64_t size) : content_(content), size_(size) {}

  // The header at `at`, or nullopt when the content ends before it does.
  std::expected<std::optional<std::array<std::uint8_t, kHeaderSize>>, IoError> at(
      std::uint64_t at, std::size_t blocks_so_far) {
    // Testing `at` first keeps `size_ - at` from wrapping around.
    if (at > size_ || size_ - at < kHeaderSize) return std::nullopt;
    // A window of 4096 bytes at 1000 serves a header at 5092 (4092 + 4 = 4096) but not one at
    // 5093, whose last byte lies outside. A new reader's empty window fails the second test, so
    // the first call reads.
    if (at < window_at_ || at - window_at_ + kHeaderSize > window_.size()) {
      const std::uint64_t want = blocks_so_far < kBlocksReadOneByOne
                                     ? kHeaderSize
                                     : std::min<std::uint64_t>(kWindow, size_ - at);
      auto bytes = content_.read_at(at, want);
      if (!bytes) return std::unexpected(bytes.error());
      // A read shorter than a header counts as the end of the content, whatever the size promised.
      if (bytes->size() < kHeaderSize) return std::nullopt;
      window_ = std::move(*bytes);
      window_at_ = at;
    }
    std::array<std::uint8_t, kHeaderSize> header;
    std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(at - window_at_), kHeaderSize,
                header.begin());
    return header;
  }

 private:
  ByteSource& content_;
  std::uint64_t size_;
  Bytes window_;
  std::uint64_t window_at_ = 0;
};

// Damage in the content, not an I/O failure: `io` stays empty, which tells the callers to look at
// the other fields.
WalkFailure damage(std::string why, bool truncated = false) {
  return WalkFailure{std::nullopt, std::move(why), truncated};
}

// The body of a block, read whole (a block is below the allocation limit).
std::expected<Bytes, WalkFailure> read_body(ByteSource& content, const MetadataBlock& block) {
  auto body = content.read_at(block.body(), block.length);
  if (!body) return std::unexpected(WalkFailure{body.error(), {}, false});
  if (body->size() != block.length) return std::unexpected(damage("block runs past the end", true));
  return std::move(*body);
}

Bytes block_header(std::uint8_t type, bool last, std::uint32_t length) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(type | (last ? kLastFlag : 0)));
  put_be24(out, length);
  return out;
}

// Content that ends early is reported as a failed read, like a true I/O error; only the remaining
// damage becomes a FLAC format error.
TagError write_failure(const WalkFailure& failure) {
  if (failure.io) return TagError::io_error(*failure.io);
  if (failure.truncated) return TagError::io_error(IoError::fixed("failed to fill whole buffer"));
  return TagError::format_error(AudioFormat::FLAC, failure.why);
}

// The vendor string of the first VORBIS_COMMENT block, as stored.
std::expected<std::optional<std::string>, WalkFailure> old_vendor(ByteSource& content,
                                                                  const Metadata& metadata) {
  for (const MetadataBlock& block : metadata.blocks) {
    if (block.type != kVorbisComment) continue;
    auto length_bytes = content.read_at(block.body(), 4);
    if (!length_bytes) return std::unexpected(WalkFailure{length_bytes.error(), {}, false});
    // Both tests are needed: the block must have room for the length field, or the subtraction
    // below would wrap, and the read must have delivered it.
    if (block.length < 4 || length_bytes->size() < 4) return std::unexpected(damage("vendor length", true));
    // Little-endian, as Vorbis comments store it, unlike the lengths in the block headers.
    const std::uint32_t length = load_le32(*length_bytes);
    if (length > block.length - 4) return std::unexpected(damage("vendor string", true));
    auto vendor = content.read_at(block.body() + 4, length);
    if (!vendor) return std::unexpected(WalkFailure{vendor.error(), {}, false});
    if (vendor->size() != length) return std::unexpected(damage("vendor string", true));
    return std::string(as_chars(*vendor));
  }
  // No comment block at all. An empty vendor string stored in a block is returned as a value
  // instead, so encoder_entry does not replace it.
  return std::nullopt;
}

// The text of the tag's encoder-software entry, the vendor string of a
// file that had no comment block.
std::string_view encoder_entry(const GenericTag& tag) {
  for (const TagEntry& entry : tag.entries) {
    const std::string* name = entry.key.free_name();
    if (name && ascii_iequals(*name, "ENCODER") && entry.text()) return *entry.text();
  }
  return {};
}

// The new VORBIS_COMMENT and PICTURE blocks, in this order.
std::expected<Bytes, TagError> new_blocks(const GenericTag& tag, std::string_view vendor) {
  // No block here carries the last flag, because write_comments ends the metadata with a padding
  // block, old or new.
  Bytes out;
  // Without fields there is no comment block, even when pictures follow, and the old vendor string
  // goes with it.
  if (vorbis_comment::field_count(tag, /*pictures_in_fields=*/false) > 0) {
    auto body = vorbis_comment::render(tag, vendor, /*pictures_in_fields=*/false);
    if (!body) return std::unexpected(body.error());
    if (body->size() > kMaxBlockLength) return std::unexpected(TagError::of(TagError::Kind::TooLarge));
    put_bytes(out, block_header(kVorbisComment, false, static_cast<std::uint32_t>(body->size())));
    put_bytes(out, *body);
  }
  for (const TagPicture& picture : tag.pictures) {
    const std::uint64_t size = flac_picture::rendered_size(picture);
    // Checked before rendering, because the header goes out first and put_be24 would drop any bits
    // above the 24th.
    if (size > kMaxBlockLength) return std::unexpected(TagError::of(TagError::Kind::TooLarge));
    put_bytes(out, block_header(kPicture, false, static_cast<std::uint32_t>(size)));
    flac_picture::render_to(out, picture);
  }
  return out;
}

// Sorted, with an insertion ahead of a replacement at the same offset, and
// neighbours joined: a run of removed blocks is one splice.
Splices ordered(Splices splices) {
  // The stable sort keeps insertions at one offset in the order they were pushed. Behind a lone
  // STREAMINFO block both the new blocks and the padding are inserted at its end, and the padding
  // must come last.
  std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
    return a.at != b.at ? a.at < b.at : (a.removed == 0 && b.removed != 0);
  });
  Splices out;
  for (Splice& s : splices) {
    // Removing [42, 142) and [142, 200) becomes one splice at 42 that removes 158 bytes. An
    // insertion joins what follows at its offset too, since it ends where it begins.
    if (!out.empty() && out.back().at + out.back().removed == s.at) {
      out.back().removed += s.removed;
      put_bytes(out.back().bytes, s.bytes);
    } else {
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace

// On success the list is not empty, starts with STREAMINFO and has the last flag on its final
// entry alone; write_comments indexes it on that basis. `frames` is the offset right behind that
// entry.
std::expected<Metadata, WalkFailure> walk_metadata(ByteSource& content, std::uint64_t marker) {
  auto size = content.size();
  if (!size) return std::unexpected(WalkFailure{size.error(), {}, false});
  auto magic = content.read_at(marker, 4);
  if (!magic) return std::unexpected(WalkFailure{magic.error(), {}, false});
  if (!has_signature(*magic, 0, "fLaC")) return std::unexpected(damage("File missing \"fLaC\" stream marker"));

  Metadata out;
  out.marker = marker;
  HeaderReader headers(content, *size);
  std::uint64_t at = marker + 4;
  while (true) {
    if (out.blocks.size() >= kMaxBlocks) return std::unexpected(damage("Too many metadata blocks"));
    auto header = headers.at(at, out.blocks.size());
    if (!header) return std::unexpected(WalkFailure{header.error(), {}, false});
    if (!*header) return std::unexpected(damage("metadata ends without a last block", true));
    const auto& h = **header;
    // The bytes 0x84 0x00 0x00 0x28 give type 4, length 40 and the last flag.
    MetadataBlock block{at, load_be24(std::span(h).subspan(1)), static_cast<std::uint8_t>(h[0] & 0x7F),
                        (h[0] & kLastFlag) != 0};
    if (out.blocks.empty() && block.type != kStreamInfo) {
      return std::unexpected(damage("File missing mandatory STREAMINFO block"));
    }
    if (block.type == kInvalid) return std::unexpected(damage("Encountered an invalid block type"));
    // The header was read in full, so its body starts no later than the content ends and the
    // difference cannot wrap.
    if (block.length > *size - block.body()) return std::unexpected(damage("block runs past the end", true));
    out.blocks.push_back(block);
    at = block.end();
    if (block.last) break;
  }
  out.frames = at;
  return out;
}

std::expected<ParsedAudio, ParseError> parse(ByteSource& source) {
  auto leading = read_leading_id3v2(source);
  if (!leading) return std::unexpected(leading.error());
  auto metadata = walk_metadata(source, leading->end);
  if (!metadata) {
    const WalkFailure& f = metadata.error();
    return std::unexpected(ParseError{f.io ? describe_io_error(*f.io) : f.why});
  }

  std::optional<GenericTag> comments;
  std::vector<TagPicture> pictures;
  for (const MetadataBlock& block : metadata->blocks) {
    // The bodies of other blocks are never read here; the walk has checked only their headers.
    if (block.type != kVorbisComment && block.type != kPicture) continue;
    auto body = read_body(source, block);
    if (!body) return std::unexpected(ParseError{body.error().why});
    if (block.type == kPicture) {
      if (pictures.size() >= kMaxPictures) return std::unexpected(ParseError{"too many pictures"});
      auto picture = flac_picture::parse(*body);
      if (!picture) return std::unexpected(picture.error());
      pictures.push_back(std::move(*picture));
      continue;
    }
    auto parsed = vorbis_comment::parse(*body, /*pictures_in_fields=*/false);
    if (!parsed) return std::unexpected(parsed.error());
    if (!comments) {
      comments = std::move(parsed->tag);
    } else {
      // The format allows one comment block; the fields of any further
      // one are kept too, and the save writes them all into one.
      auto& entries = comments->entries;
      if (entries.size() + parsed->tag.entries.size() > kMaxPictures) {
        return std::unexpected(ParseError{"too many comments"});
      }
      std::move(parsed->tag.entries.begin(), parsed->tag.entries.end(), std::back_inserter(entries));
    }
  }

  ParsedAudio out{AudioFormat::FLAC, {}};
  // Pictures are blocks of their own but belong to the comment tag, so a file with pictures and no
  // comments still gets one.
  if (comments || !pictures.empty()) {
    GenericTag tag = comments ? std::move(*comments) : GenericTag(TagFormat::VorbisComment);
    tag.pictures = std::move(pictures);
    out.tags.push_back(std::move(tag));
  }
  if (leading->tag) out.tags.push_back(std::move(*leading->tag));
  return out;
}

std::expected<Splices, TagError> write_comments(ByteSource& content, const GenericTag& tag,
                                                const WriteSettings& settings) {
  auto marker = leading_id3v2_end(content);
  if (!marker) return std::unexpected(TagError::io_error(marker.error()));
  auto metadata = walk_metadata(content, *marker);
  if (!metadata) return std::unexpected(write_failure(metadata.error()));
  auto vendor = old_vendor(content, *metadata);
  if (!vendor) return std::unexpected(write_failure(vendor.error()));
  auto blocks = new_blocks(tag, *vendor ? std::string_view(**vendor) : encoder_entry(tag));
  if (!blocks) return std::unexpected(blocks.error());

  const std::vector<MetadataBlock>& all = metadata->blocks;
  const std::size_t last = all.size() - 1;
  // The blocks that a save cuts. STREAMINFO at index 0 is never among them, and padding at the
  // very end stays because it already carries the last flag.
  auto marked = [&](std::size_t i) {
    const std::uint8_t type = all[i].type;
    return i > 0 && (type == kVorbisComment || type == kPicture || (type == kPadding && i != last));
  };
  const bool needs_padding = all[last].type != kPadding;

  Splices splices;
  // A last block that is cut needs no change of its flag.
  if (needs_padding && !marked(last)) {
    // The last block stays but is the last no more.
    splices.push_back(Splice{all[last].offset, 1, {all[last].type}});
  }
  bool placed = false;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (!marked(i)) continue;
    // The first cut block gives its place to all the new ones. With STREAMINFO, comment, seek
    // table and picture, the comment's range becomes the new blocks and the picture's range
    // becomes nothing.
    splices.push_back(Splice{all[i].offset, kHeaderSize + all[i].length, placed ? Bytes{} : std::move(*blocks)});
    placed = true;
  }
  // `placed` is tested first, because the loop has moved the blocks away when it is set. This
  // insertion can share its offset with the flag change of block 1; `ordered` puts it in front.
  if (!placed && !blocks->empty()) splices.push_back(Splice{all[0].end(), 0, std::move(*blocks)});
  if (needs_padding) {
    // A preferred padding of 0 still writes the four-byte header, which has to carry the last
    // flag.
    const std::uint32_t length = std::min(settings.preferred_padding, kMaxBlockLength);
    Bytes padding = block_header(kPadding, true, length);
    padding.resize(padding.size() + length, 0);
    splices.push_back(Splice{metadata->frames, 0, std::move(padding)});
  }
  return ordered(std::move(splices));
}

}  // namespace audio::containers::flac

namespace audio::containers {

namespace {
// The same order in which flac::parse lists the tags.
constexpr TagPlacement kTags[] = {
    {TagFormat::VorbisComment, flac::write_comments},
    {TagFormat::ID3v2, strip_leading_id3v2},
};
}  // namespace

const Container kFlacContainer = {AudioFormat::FLAC, "Flac", TagFormat::VorbisComment, kTags,
                                  flac::parse};

}  // namespace audio::containers
