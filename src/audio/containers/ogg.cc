#include "ogg.h"

#include <algorithm>

#include "../tags/vorbis_comment.h"
#include "ogg_page.h"
#include "rows.h"

namespace audio::containers {

const OggCodec kVorbisCodec = {AudioFormat::OggVorbis, std::string_view("\x01vorbis", 7),
                               std::string_view("\x03vorbis", 7), true, 3};
const OggCodec kOpusCodec = {AudioFormat::Opus, "OpusHead", "OpusTags", false, 2};
const OggCodec kSpeexCodec = {AudioFormat::Speex, "Speex   ", "", false, 2};

namespace {

std::string why(ogg::PageFault fault) {
  switch (fault) {
    case ogg::PageFault::Io: return "I/O failure";
    case ogg::PageFault::Truncated: return "the content ends inside a page or a packet";
    case ogg::PageFault::NotAPage: return "no Ogg page where one must be";
    case ogg::PageFault::BadChecksum: return "page checksum mismatch";
    case ogg::PageFault::BadContinuation: return "packet continuation does not match the pages";
    case ogg::PageFault::TooLarge: return "header packets above the allocation limit";
  }
  return "damaged page";
}

TagError write_error(const ogg::PageError& error) {
  switch (error.fault) {
    case ogg::PageFault::Io: return TagError::io_error(error.io);
    case ogg::PageFault::Truncated: return TagError::format_error(std::nullopt, "failed to fill whole buffer");
    case ogg::PageFault::TooLarge: return TagError::of(TagError::Kind::TooLarge);
    default: return TagError::format_error(std::nullopt, "OGG: " + why(error.fault));
  }
}

// How many pages to lay `packets` out on: as many as before where they
// fit, so that the pages behind keep their numbers; else as few as hold
// them.
std::size_t page_count(std::span<const ogg::OutPacket> packets, std::size_t before) {
  const std::size_t fewest = ogg::fewest_pages(packets);
  return before >= fewest && before <= ogg::segments_of(packets) ? before : fewest;
}

}  // namespace

std::expected<ParsedAudio, ParseError> parse_ogg(ByteSource& source, const OggCodec& codec) {
  auto start = ogg::read_stream_start(source, 2, /*to_page_end=*/false);
  if (!start) return std::unexpected(ParseError{why(start.error().fault)});
  if (start->packets.empty() || !has_signature(start->packet(0), 0, codec.identification)) {
    return std::unexpected(ParseError{"the first packet is no identification header of the codec"});
  }
  ParsedAudio out{codec.format, {}};
  if (start->packets.size() < 2) return out;
  const ByteSpan packet = start->packet(1);
  if (!has_signature(packet, 0, codec.comment_signature)) return out;
  // The body's own lengths say where it ends: the framing bit and any
  // padding behind it are not read.
  auto comments = vorbis_comment::parse(packet.subspan(codec.comment_signature.size()),
                                        /*pictures_in_fields=*/true);
  if (!comments) return std::unexpected(comments.error());
  out.tags.push_back(std::move(comments->tag));
  return out;
}

std::expected<Bytes, TagError> render_comment_packet(const GenericTag& tag, std::string_view vendor,
                                                     const OggCodec& codec) {
  auto body = vorbis_comment::render(tag, vendor, /*pictures_in_fields=*/true);
  if (!body) return std::unexpected(body.error());
  Bytes packet;
  packet.reserve(codec.comment_signature.size() + body->size() + 1);
  put_text(packet, codec.comment_signature);
  put_bytes(packet, *body);
  if (codec.framing_bit) packet.push_back(1);
  return packet;
}

std::expected<Splices, TagError> write_ogg_comment(ByteSource& content, const GenericTag& tag,
                                                   const OggCodec& codec) {
  // The header pages: up to the last header packet, and on until a page
  // ends with a packet, so that what is laid out anew holds whole packets.
  auto start = ogg::read_stream_start(content, codec.header_packets, /*to_page_end=*/true);
  if (!start) return std::unexpected(write_error(start.error()));
  if (start->packets.size() < 2) {
    return std::unexpected(TagError::format_error(std::nullopt, "OGG: Expected metadata packet"));
  }
  const ByteSpan old_comment = start->packet(1);
  if (!has_signature(old_comment, 0, codec.comment_signature)) {
    return std::unexpected(TagError::format_error(std::nullopt, "Vorbis: File missing magic signature"));
  }
  Reader reader(old_comment.subspan(codec.comment_signature.size()));
  auto vendor_length = reader.le32();
  auto vendor = vendor_length ? reader.take(*vendor_length) : std::nullopt;
  if (!vendor) return std::unexpected(TagError::format_error(std::nullopt, "failed to fill whole buffer"));

  auto comment = render_comment_packet(tag, as_chars(*vendor), codec);
  if (!comment) return std::unexpected(comment.error());

  // Every packet of the header pages keeps its bytes but the comment, and
  // ends on a page with the granule position it had; the header packets'
  // pages carry 0.
  std::vector<ogg::OutPacket> packets;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < start->packets.size(); ++i) {
    const ByteSpan data = i == 1 ? ByteSpan(*comment) : start->packet(i);
    const std::uint64_t granule =
        i < codec.header_packets ? 0 : start->pages[start->packets[i].last_page].header.granule;
    packets.push_back({data, granule});
    total += data.size();
  }
  // What could not be read back is not written.
  if (total > kAllocationLimit) return std::unexpected(TagError::of(TagError::Kind::TooLarge));

  // The identification header alone on the first page(s); the comment
  // begins a page of its own.
  const auto& old_pages = start->pages;
  const std::size_t old_first = start->packets[0].last_page + 1;
  const std::size_t old_rest = old_pages.size() - std::min(old_first, old_pages.size());
  const std::span<const ogg::OutPacket> first(packets.data(), 1);
  const std::span<const ogg::OutPacket> rest(packets.data() + 1, packets.size() - 1);
  const std::size_t first_pages = page_count(first, old_first);
  const std::size_t rest_pages = page_count(rest, old_rest);

  const std::uint32_t serial = start->serial;
  const std::uint32_t sequence = old_pages.front().header.sequence;
  const std::uint8_t last_flag = old_pages.back().header.flags & ogg::kLastPage;
  std::vector<Bytes> pages = ogg::paginate(first, first_pages, {serial, sequence, ogg::kFirstPage, 0});
  std::vector<Bytes> more = ogg::paginate(
      rest, rest_pages, {serial, static_cast<std::uint32_t>(sequence + first_pages), 0, last_flag});
  pages.insert(pages.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));

  // Each old page gives way to the new page of its rank, where they differ;
  // pages beyond the old count follow the last old one, and old pages
  // beyond the new count go. Pages of other streams between them stay.
  Splices splices;
  const std::size_t common = std::min(old_pages.size(), pages.size());
  for (std::size_t i = 0; i < old_pages.size(); ++i) {
    const ogg::StreamPage& old = old_pages[i];
    Bytes bytes;
    if (i < common) bytes = std::move(pages[i]);
    if (i + 1 == common) {
      for (std::size_t j = common; j < pages.size(); ++j) put_bytes(bytes, pages[j]);
    }
    // A page of another length differs; only one of the same length is
    // rendered again (its checksum too) to be compared.
    if (i < common && bytes.size() == old.header.size()) {
      const Bytes before = ogg::render_page(
          old.header, ByteSpan(start->data).subspan(old.body_at, old.header.body_size()));
      if (bytes == before) continue;
    }
    splices.push_back(Splice{old.offset, old.header.size(), std::move(bytes)});
  }

  // Sequence numbers wrap: the shift is taken modulo 2^32, so that a stream
  // whose numbers run through the wrap, and now run on without a gap, is
  // not renumbered by a whole turn.
  const std::uint32_t delta = sequence + static_cast<std::uint32_t>(pages.size()) -
                              (old_pages.back().header.sequence + 1);
  auto renumbered = ogg::renumber_pages(content, start->end(), serial, delta);
  if (!renumbered) return std::unexpected(write_error(renumbered.error()));
  splices.insert(splices.end(), std::make_move_iterator(renumbered->begin()),
                 std::make_move_iterator(renumbered->end()));
  return splices;
}

namespace {

std::expected<ParsedAudio, ParseError> parse_vorbis(ByteSource& s) { return parse_ogg(s, kVorbisCodec); }
std::expected<ParsedAudio, ParseError> parse_opus(ByteSource& s) { return parse_ogg(s, kOpusCodec); }
std::expected<ParsedAudio, ParseError> parse_speex(ByteSource& s) { return parse_ogg(s, kSpeexCodec); }

std::expected<Splices, TagError> write_vorbis(ByteSource& c, const GenericTag& t, const WriteSettings&) {
  return write_ogg_comment(c, t, kVorbisCodec);
}
std::expected<Splices, TagError> write_opus(ByteSource& c, const GenericTag& t, const WriteSettings&) {
  return write_ogg_comment(c, t, kOpusCodec);
}
std::expected<Splices, TagError> write_speex(ByteSource& c, const GenericTag& t, const WriteSettings&) {
  return write_ogg_comment(c, t, kSpeexCodec);
}

constexpr TagPlacement kVorbisTags[] = {{TagFormat::VorbisComment, write_vorbis}};
constexpr TagPlacement kOpusTags[] = {{TagFormat::VorbisComment, write_opus}};
constexpr TagPlacement kSpeexTags[] = {{TagFormat::VorbisComment, write_speex}};

}  // namespace

// A tag with nothing to write still leaves a comment packet: the vendor
// string and no comments, as every Ogg codec requires the packet.
const Container kOpusContainer = {AudioFormat::Opus, "Opus", TagFormat::VorbisComment, kOpusTags, parse_opus};
const Container kOggVorbisContainer = {AudioFormat::OggVorbis, "Vorbis", TagFormat::VorbisComment,
                                       kVorbisTags, parse_vorbis};
const Container kSpeexContainer = {AudioFormat::Speex, "Speex", TagFormat::VorbisComment, kSpeexTags,
                                   parse_speex};

}  // namespace audio::containers
