/*
 * Reads Ogg pages from a source, joins their bodies into packets, lays packets out on new pages,
 * and renumbers pages that stay where they are. Reading goes from header to body to checksum, and
 * the lacing values then cut the collected bytes into packets. Laying out runs the other way, from
 * packets to lacing values to a rendered page. Both directions share one header renderer and one
 * CRC, whose linearity lets renumbering correct a checksum without reading the page body.
 */
#include "ogg_page.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace audio::ogg {

namespace {

// Entry i is the CRC of the single byte i, most significant bit first. This is not the reflected
// CRC-32 of zlib, so the two tables cannot stand in for each other.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

constexpr std::uint32_t crc_step(std::uint32_t crc, std::uint8_t byte) {
  return (crc << 8) ^ kCrcTable[((crc >> 24) ^ byte) & 0xFF];
}

// a(x) * b(x) modulo the CRC polynomial, over GF(2).
constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
  // Horner's scheme from the highest bit of b down: the product so far is multiplied by x and
  // reduced, then a is added (XOR) where b has a bit.
  std::uint32_t product = 0;
  for (int bit = 31; bit >= 0; --bit) {
    product = (product & 0x80000000u) ? (product << 1) ^ 0x04C11DB7u : product << 1;
    if ((b >> bit) & 1) product ^= a;
  }
  return product;
}

// x^(8 * 2^k) modulo the polynomial: a zero byte multiplies a CRC with
// initial value 0 by x^8, so 2^k zero bytes multiply it by this.
constexpr std::array<std::uint32_t, 32> make_zero_powers() {
  std::array<std::uint32_t, 32> powers{};
  powers[0] = 0x100;  // x^8
  // Squaring doubles the exponent: x^8, x^16, x^32 and so on, each reduced to 32 bits.
  for (std::size_t k = 1; k < powers.size(); ++k) powers[k] = multiply(powers[k - 1], powers[k - 1]);
  return powers;
}

constexpr std::array<std::uint32_t, 32> kZeroPowers = make_zero_powers();

// The CRC after `count` more zero bytes, in a few multiplications instead
// of a step per byte.
constexpr std::uint32_t crc_of_zeros(std::uint32_t crc, std::uint64_t count) {
  // Each set bit of the count contributes one power: 5 zero bytes are binary 101, so the CRC is
  // multiplied by powers 0 and 2, that is by x^8 and x^32.
  for (std::size_t k = 0; count != 0 && k < kZeroPowers.size(); ++k, count >>= 1) {
    if (count & 1) crc = multiply(crc, kZeroPowers[k]);
  }
  return crc;
}

// Three zero bytes use two different powers, so the build stops if the shortcut and the bytewise
// CRC disagree.
static_assert(crc_of_zeros(0x12345678u, 3) ==
              crc_step(crc_step(crc_step(0x12345678u, 0), 0), 0));

// Positions in the fixed header: capture pattern 4, version 1, flags 1, granule 8 and serial 4
// make 18; the checksum follows the four sequence bytes directly, which renumber_pages relies on.
constexpr std::size_t kSequenceAt = 18;
constexpr std::size_t kChecksumAt = 22;

PageError fault(PageFault f) { return PageError{f, {}}; }
PageError io_fault(IoError e) { return PageError{PageFault::Io, std::move(e)}; }

// The 27 fixed bytes and the segment table, with the checksum field zero.
Bytes render_header(const PageHeader& header) {
  Bytes out = {'O', 'g', 'g', 'S', 0 /* version */, header.flags};
  put_le64(out, header.granule);
  put_le32(out, header.serial);
  put_le32(out, header.sequence);
  put_le32(out, 0);
  // The count is a single byte, so a header to be rendered may have at most 255 lacing values.
  out.push_back(static_cast<std::uint8_t>(header.lacing.size()));
  put_bytes(out, header.lacing);
  return out;
}

}  // namespace

// Passing the result of one call as `crc` to the next gives the CRC of both pieces in a row, so
// header and body need not be joined first.
std::uint32_t crc32(ByteSpan bytes, std::uint32_t crc) {
  for (std::uint8_t b : bytes) crc = crc_step(crc, b);
  return crc;
}

std::size_t PageHeader::body_size() const {
  // The sum takes its type from the start value; a byte-sized one would wrap.
  return std::accumulate(lacing.begin(), lacing.end(), std::size_t{0});
}

// The offset behind the last page collected for the stream, from which a writer goes on to
// renumber. Pages of other streams that follow are not counted in.
std::uint64_t StreamStart::end() const {
  return pages.empty() ? 0 : pages.back().offset + pages.back().header.size();
}

// Returns a header only if its whole page lies inside the source, so a caller may add
// header.size() to the offset and never pass the end. `read_ahead` takes the segment table along
// in the first read, which saves a second one per page.
std::expected<PageHeader, PageError> read_page_header(ByteSource& source, std::uint64_t offset,
                                                     bool read_ahead) {
  auto size = source.size();
  if (!size) return std::unexpected(io_fault(size.error()));
  if (offset >= *size) return std::unexpected(fault(PageFault::Truncated));
  const std::size_t want = read_ahead ? kPageHeaderSize + kMaxSegments : kPageHeaderSize;
  auto bytes = source.read_at(offset, std::min<std::uint64_t>(*size - offset, want));
  if (!bytes) return std::unexpected(io_fault(bytes.error()));

  Reader r(*bytes);
  constexpr std::string_view kCapture = "OggS";
  if (!r.consume(kCapture)) {
    // Fewer bytes than the pattern that agree with it: a page cut short.
    const bool prefix = bytes->size() < kCapture.size() &&
                        kCapture.starts_with(as_chars(*bytes));
    return std::unexpected(fault(prefix ? PageFault::Truncated : PageFault::NotAPage));
  }
  auto version = r.u8();
  auto flags = r.u8();
  auto granule = r.le64();
  auto serial = r.le32();
  auto sequence = r.le32();
  auto checksum = r.le32();
  auto segments = r.u8();
  if (!segments) return std::unexpected(fault(PageFault::Truncated));
  if (*version != 0) return std::unexpected(fault(PageFault::NotAPage));
  Bytes lacing;
  // Without read-ahead the first read holds only the fixed bytes, so a table that is not empty is
  // fetched separately here.
  if (auto ahead = r.take(*segments)) {
    lacing.assign(ahead->begin(), ahead->end());
  } else {
    auto table = source.read_at(offset + kPageHeaderSize, *segments);
    if (!table) return std::unexpected(io_fault(table.error()));
    if (table->size() != *segments) return std::unexpected(fault(PageFault::Truncated));
    lacing = std::move(*table);
  }

  PageHeader header{*flags, *granule, *serial, *sequence, *checksum, std::move(lacing)};
  // Compared with what remains rather than by adding to the offset, so the sum cannot overflow.
  if (header.size() > *size - offset) return std::unexpected(fault(PageFault::Truncated));
  return header;
}

std::expected<Bytes, PageError> read_page_body(ByteSource& source, std::uint64_t offset,
                                               const PageHeader& header) {
  auto body = source.read_at(offset + header.header_size(), header.body_size());
  if (!body) return std::unexpected(io_fault(body.error()));
  if (body->size() != header.body_size()) return std::unexpected(fault(PageFault::Truncated));
  // The checksum covers the page with its own field zero, which is how render_header writes it.
  // Version 0 is written there as well, matching what read_page_header accepts.
  if (crc32(*body, crc32(render_header(header))) != header.checksum) {
    return std::unexpected(fault(PageFault::BadChecksum));
  }
  return std::move(*body);
}

Bytes render_page(const PageHeader& header, ByteSpan body) {
  Bytes out = render_header(header);
  put_bytes(out, body);
  // The CRC is computed while its field is still zero, before the store. The checksum member of
  // `header` plays no part.
  store_le32(std::span(out).subspan(kChecksumAt, 4), crc32(out));
  return out;
}

std::uint32_t checksum_after_renumbering(std::uint32_t checksum, std::size_t page_size,
                                         std::uint32_t old_sequence, std::uint32_t new_sequence) {
  // The CRC of the difference between the two pages: zero but for the four
  // sequence bytes. Zeros in front leave a CRC with initial value 0 at 0;
  // each zero behind shifts it once more.
  std::uint32_t crc = 0;
  // The CRC starts at 0 and is not inverted, so the CRC of two pages XORed is the XOR of their
  // CRCs. The difference is therefore an XOR, not a subtraction: from 5 to 6 it is 3.
  const std::uint32_t change = old_sequence ^ new_sequence;
  // The field is little-endian, so the lowest byte goes in first.
  for (int i = 0; i < 4; ++i) crc = crc_step(crc, static_cast<std::uint8_t>(change >> (8 * i)));
  // The zeros behind include the checksum field, which counts as zero in both pages: a page of
  // 4027 bytes has 4005 of them.
  if (page_size > kSequenceAt + 4) crc = crc_of_zeros(crc, page_size - (kSequenceAt + 4));
  return checksum ^ crc;
}

// Collects whole pages of the stream that starts at offset 0 until `packets` packets are complete.
// Packets that also end on those pages are returned too, so there may be more than asked for; if
// the stream ends early there are fewer, and `ended` says so.
std::expected<StreamStart, PageError> read_stream_start(ByteSource& source, std::size_t packets,
                                                        bool to_page_end) {
  auto size = source.size();
  if (!size) return std::unexpected(io_fault(size.error()));
  auto first = read_page_header(source, 0);
  if (!first) return std::unexpected(first.error());
  if ((first->flags & kFirstPage) == 0) return std::unexpected(fault(PageFault::NotAPage));

  StreamStart out;
  out.serial = first->serial;
  std::uint64_t offset = 0;
  bool open = false;  // a packet has begun and not ended
  std::size_t packet_start = 0;
  for (;;) {
    // Equality is enough, since read_page_header accepts no page that reaches past the end.
    if (offset == *size) {
      if (open) return std::unexpected(fault(PageFault::Truncated));
      out.ended = out.packets.size() < packets;
      return out;
    }
    // The first page was read above; the offset never comes back to 0.
    auto header = offset == 0 ? std::move(first) : read_page_header(source, offset);
    if (!header) return std::unexpected(header.error());
    // Pages of interleaved streams are passed over by their size; their bodies are not read or
    // checked.
    if (header->serial != out.serial) {
      offset += header->size();
      continue;
    }
    // A page must be marked as continued exactly when the previous page of this stream left a
    // packet unfinished; otherwise a page is missing or out of place.
    if (header->continued() != open) return std::unexpected(fault(PageFault::BadContinuation));
    // Checked before the body is read. The collected data never exceeds the limit, so the
    // subtraction cannot wrap.
    if (header->body_size() > kAllocationLimit - out.data.size()) {
      return std::unexpected(fault(PageFault::TooLarge));
    }
    auto body = read_page_body(source, offset, *header);
    if (!body) return std::unexpected(body.error());

    const std::size_t index = out.pages.size();
    std::size_t at = out.data.size();
    const bool last = header->last();
    out.pages.push_back(StreamPage{offset, *header, at});
    offset += header->size();
    put_bytes(out.data, *body);
    for (std::uint8_t lacing : header->lacing) {
      at += lacing;
      // A value of 255 means the packet goes on, a smaller one ends it: 255, 45, 30 are packets of
      // 300 and 30 bytes. A packet of exactly 255 bytes needs a closing 0. `packet_start` and
      // `open` outlive the page, so a packet may span several.
      open = lacing == 255;
      if (!open) {
        out.packets.push_back(StreamPacket{packet_start, at - packet_start, index});
        packet_start = at;
      }
    }
    if (last) {
      if (open) return std::unexpected(fault(PageFault::Truncated));
      out.ended = out.packets.size() < packets;
      return out;
    }
    // With `to_page_end`, pages are added until one ends together with a packet, so that the
    // collected pages can be replaced as a whole.
    if (out.packets.size() >= packets && (!to_page_end || !open)) return out;
  }
}

std::size_t segments_of(std::span<const OutPacket> packets) {
  std::size_t n = 0;
  for (const OutPacket& p : packets) n += segments_of(p.data.size());
  return n;
}

std::size_t fewest_pages(std::span<const OutPacket> packets) {
  // Rounds up: at 255 segments to a page, 255 segments take one page and 256 take two.
  return (segments_of(packets) + kMaxSegments - 1) / kMaxSegments;
}

// Lays the packets out on exactly `pages` pages. The result is empty if they cannot hold all
// segments or if some page would get none.
std::vector<Bytes> paginate(std::span<const OutPacket> packets, std::size_t pages,
                            const PageStamp& stamp) {
  const std::size_t segments = segments_of(packets);
  std::vector<Bytes> out;
  if (pages == 0 || pages < fewest_pages(packets) || pages > segments) return out;
  out.reserve(pages);

  std::size_t packet = 0;  // the packet whose bytes come next
  std::size_t inside = 0;  // how many of its bytes are laid out
  bool open = false;       // the last page ended inside a packet
  for (std::size_t page = 0; page < pages; ++page) {
    // Spreads the segments evenly, the first pages taking the remainder: 10 segments on 3 pages
    // become 4, 3 and 3.
    const std::size_t count = segments / pages + (page < segments % pages ? 1 : 0);
    PageHeader header;
    header.serial = stamp.serial;
    header.sequence = static_cast<std::uint32_t>(stamp.first_sequence + page);
    header.flags = open ? kContinued : 0;
    // A single page gets both the first and the last flags.
    if (page == 0) header.flags |= stamp.first_flags;
    if (page + 1 == pages) header.flags |= stamp.last_flags;
    // Stays in place if no packet ends on this page; otherwise the last packet to end here sets
    // the granule position.
    header.granule = kNoGranule;
    Bytes body;
    for (std::size_t s = 0; s < count; ++s) {
      const ByteSpan data = packets[packet].data;
      // After a length that is a multiple of 255 this yields 0, the closing segment that lets the
      // packet end.
      const std::size_t lacing = std::min<std::size_t>(255, data.size() - inside);
      header.lacing.push_back(static_cast<std::uint8_t>(lacing));
      put_bytes(body, data.subspan(inside, lacing));
      inside += lacing;
      open = lacing == 255;
      if (!open) {
        header.granule = packets[packet].granule;
        ++packet;
        inside = 0;
      }
    }
    out.push_back(render_page(header, body));
  }
  return out;
}

// Returns the edits for the later pages of one stream and changes nothing itself. A delta of 0
// costs no read.
std::expected<Splices, PageError> renumber_pages(ByteSource& source, std::uint64_t offset,
                                                 std::uint32_t serial, std::uint32_t delta) {
  Splices out;
  if (delta == 0) return out;
  auto size = source.size();
  if (!size) return std::unexpected(io_fault(size.error()));
  while (offset < *size) {
    auto header = read_page_header(source, offset, /*read_ahead=*/true);
    if (!header) {
      if (header.error().fault == PageFault::Io) return std::unexpected(header.error());
      break;  // not a page: what follows is not ours to change
    }
    if (header->serial == serial) {
      // Wraps modulo 2^32, so a delta of 0xFFFFFFFF lowers each number by one.
      const std::uint32_t sequence = header->sequence + delta;
      Bytes bytes;
      put_le32(bytes, sequence);
      put_le32(bytes, checksum_after_renumbering(header->checksum, header->size(),
                                                 header->sequence, sequence));
      // Sequence number and checksum are neighbours, so one splice of eight bytes replaces both
      // and the file keeps its length.
      out.push_back(Splice{offset + kSequenceAt, bytes.size(), std::move(bytes)});
      // A later stream that reuses the serial number keeps its own numbering.
      if (header->last()) break;
    }
    offset += header->size();
  }
  return out;
}

}  // namespace audio::ogg
