// Ogg pages and the packets they carry, as the Ogg encapsulation format
// (RFC 3533) lays them out: reading pages with bounded reads, putting the
// first packets of a logical stream together, laying packets out on new
// pages, and renumbering the pages behind them.
//
// A page: "OggS", version 0, header type flags, granule position (64 bits),
// serial number, sequence number, CRC-32, segment count, segment table (one
// lacing value of 0..255 per segment), then the body. A packet is a run of
// segments ended by a lacing value below 255, so a packet whose length is a
// multiple of 255 ends with a 0; a packet that goes on past the end of a
// page continues on the stream's next page, which carries the continuation
// flag. A page is therefore at most 27 + 255 + 255 * 255 bytes.
//
// Every function is reentrant; the only shared data is the constant CRC
// table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "../byte_source.h"
#include "../bytes.h"

namespace audio::ogg {

inline constexpr std::size_t kPageHeaderSize = 27;
inline constexpr std::size_t kMaxSegments = 255;
inline constexpr std::size_t kMaxPageBody = kMaxSegments * 255;
inline constexpr std::size_t kMaxPageSize = kPageHeaderSize + kMaxSegments + kMaxPageBody;
// The granule position of a page on which no packet ends.
inline constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};

// Header type flags.
inline constexpr std::uint8_t kContinued = 0x01;  // the page begins inside a packet
inline constexpr std::uint8_t kFirstPage = 0x02;  // beginning of a logical stream
inline constexpr std::uint8_t kLastPage = 0x04;   // end of a logical stream

// The page checksum: CRC-32 with the polynomial 0x04C11DB7, not reflected,
// initial value 0 and no final xor, over the whole page with its checksum
// field set to zero. `crc` continues an earlier run.
std::uint32_t crc32(ByteSpan bytes, std::uint32_t crc = 0);

struct PageHeader {
  std::uint8_t flags = 0;
  std::uint64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::uint32_t checksum = 0;  // as stored; render_page computes its own
  std::vector<std::uint8_t> lacing;

  std::size_t header_size() const { return kPageHeaderSize + lacing.size(); }
  std::size_t body_size() const;
  std::size_t size() const { return header_size() + body_size(); }
  bool continued() const { return (flags & kContinued) != 0; }
  bool last() const { return (flags & kLastPage) != 0; }
  // Whether the page's last segment ends a packet; a page without segments
  // ends none.
  bool ends_packet() const { return !lacing.empty() && lacing.back() < 255; }
};

enum class PageFault {
  Io,              // the source failed
  Truncated,       // the content ends inside a page, or inside a packet
  NotAPage,        // no capture pattern, or a version other than 0
  BadChecksum,     // the page's CRC does not match its bytes
  BadContinuation, // a continuation where no packet was open, or none where one was
  TooLarge,        // a packet, or the pages read together, above the allocation limit
};

struct PageError {
  PageFault fault;
  IoError io{};  // PageFault::Io only
};

// The header and segment table of the page at `offset`; its body is not
// read, so its checksum is not verified. The fixed part and the segment
// table are read apart, so that nothing behind the header is touched; with
// `read_ahead`, in one read of 27 + 255 bytes, which may reach past it.
std::expected<PageHeader, PageError> read_page_header(ByteSource& source, std::uint64_t offset,
                                                     bool read_ahead = false);

// The body of the page at `offset` whose header is `header`, with the
// page's checksum verified.
std::expected<Bytes, PageError> read_page_body(ByteSource& source, std::uint64_t offset,
                                               const PageHeader& header);

// The page's bytes: the header's fields and segment table, then `body`
// (which must hold body_size() bytes), with the checksum computed.
Bytes render_page(const PageHeader& header, ByteSpan body);

// The checksum of a page of `page_size` bytes whose sequence number changes
// from `old_sequence` to `new_sequence`, from its stored checksum: the CRC
// is linear, so the change alone gives the new value and the body need not
// be read. A page whose stored checksum did not match its bytes keeps the
// same mismatch, so a damaged page never comes out looking whole.
std::uint32_t checksum_after_renumbering(std::uint32_t checksum, std::size_t page_size,
                                         std::uint32_t old_sequence, std::uint32_t new_sequence);

// ----- The first packets of a logical stream -----

struct StreamPage {
  std::uint64_t offset = 0;
  PageHeader header;
  std::size_t body_at = 0;  // where its body starts in StreamStart::data
};

struct StreamPacket {
  std::size_t at = 0;  // in StreamStart::data
  std::size_t length = 0;
  std::size_t last_page = 0;  // index of the page on which it ends
};

// The pages of one logical stream read from its first page on, and the
// packets complete on them. The bodies are kept once, one after another:
// the packets are ranges of them.
struct StreamStart {
  std::uint32_t serial = 0;
  std::vector<StreamPage> pages;
  Bytes data;
  std::vector<StreamPacket> packets;
  // Whether the content (or the stream, at its last page) ended before the
  // packets asked for were complete; no packet is left open then.
  bool ended = false;

  ByteSpan packet(std::size_t index) const {
    return ByteSpan(data).subspan(packets[index].at, packets[index].length);
  }
  // The offset just behind the last page read.
  std::uint64_t end() const;
};

// Reads, from the page at offset 0 (which must begin a logical stream), the
// pages of that stream until `packets` packets are complete; with
// `to_page_end`, further until a page ends where a packet ends, so that the
// pages read hold whole packets only. Pages of other streams in between are
// passed over (only their headers are read). Every page of the stream is
// read whole and its checksum verified. A packet left open when the content
// or the stream ends is Truncated; the packets together above the
// allocation limit are TooLarge.
std::expected<StreamStart, PageError> read_stream_start(ByteSource& source, std::size_t packets,
                                                        bool to_page_end);

// ----- Laying packets out on pages -----

struct OutPacket {
  ByteSpan data;
  std::uint64_t granule = 0;  // of the page on which the packet ends
};

// The segments a packet of `length` bytes takes: one per 255 bytes, and one
// more for the rest, which is 0 when the length is a multiple of 255.
inline std::size_t segments_of(std::size_t length) { return length / 255 + 1; }
std::size_t segments_of(std::span<const OutPacket> packets);
// The fewest pages that hold `packets`.
std::size_t fewest_pages(std::span<const OutPacket> packets);

// What the pages of a run share.
struct PageStamp {
  std::uint32_t serial = 0;
  std::uint32_t first_sequence = 0;
  std::uint8_t first_flags = 0;  // also on the first page (kFirstPage)
  std::uint8_t last_flags = 0;   // also on the last page (kLastPage)
};

// Lays `packets` out on exactly `pages` pages, the first packet starting the
// first page and the last ending the last, the segments spread evenly
// (`pages` must lie between fewest_pages and the number of segments).
// Sequence numbers count up from the stamp's; a page that begins inside a
// packet has the continuation flag; a page's granule position is that of
// the last packet that ends on it, or kNoGranule when none does.
std::vector<Bytes> paginate(std::span<const OutPacket> packets, std::size_t pages,
                            const PageStamp& stamp);

// ----- Renumbering -----

// Splices that add `delta` to the sequence number of every page of `serial`
// from `offset` on, modulo 2^32 as sequence numbers wrap (a step back is
// the delta that wraps to it), with the checksum brought along (8 bytes a
// page, only page headers read). The walk ends behind the stream's last page (the
// chain may go on with a stream of the same serial), at bytes that are not
// a page, or at the end of the content; pages of other streams stay as
// they are.
std::expected<Splices, PageError> renumber_pages(ByteSource& source, std::uint64_t offset,
                                                 std::uint32_t serial, std::uint32_t delta);

}  // namespace audio::ogg
