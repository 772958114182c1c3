/*
 * Checks the Ogg page layer against real encoder files, damaged files and pages built in the
 * tests. pages_of splits a file into pages by walking from header to header, and the reader,
 * checksum, renderer and renumbering are compared with those pages. The pagination tests close a
 * loop: paged lays packets out on pages, and read_stream_start has to give the same packets back.
 */
#include "audio/containers/ogg_page.h"
#include "ogg_pages.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

namespace ogg = audio::ogg;
using audio::Bytes;
using audio::ByteSpan;
using audio::MemorySource;
using ogg::PageFault;

using ogg_pages::fixture;
using ogg_pages::pages_of;
using ogg_pages::RawPage;

// The checksum lies in bytes 22 to 25, lowest byte first. The last byte is widened to unsigned
// before its shift, because 0x80 or more moved up by 24 as an int would run into the sign bit.
std::uint32_t stored_checksum(const Bytes& page) {
  return page[22] | page[23] << 8 | page[24] << 16 | static_cast<std::uint32_t>(page[25]) << 24;
}

// The Ogg CRC of real encoder pages: every page of the three codecs' files
// carries the checksum that our CRC gives over it with the field zeroed.
TEST(OggCrc, MatchesTheEncodersPages) {
  for (const char* name : {"ogg/vorbis.ogg", "ogg/opus.opus", "ogg/speex.spx", "ogg/multiplexed.ogg"}) {
    const Bytes file = fixture(name);
    const auto pages = pages_of(file);
    ASSERT_GE(pages.size(), 3u) << name;
    for (const RawPage& page : pages) {
      Bytes zeroed = page.bytes;
      // The checksum is taken with its own four bytes at zero. This happens on a copy, since
      // page.bytes still supplies the stored value.
      std::fill(zeroed.begin() + 22, zeroed.begin() + 26, 0);
      EXPECT_EQ(ogg::crc32(zeroed), stored_checksum(page.bytes)) << name << " at " << page.offset;
      MemorySource source(file);
      EXPECT_TRUE(ogg::read_page_body(source, page.offset, page.header).has_value());
      // Rendering the page from its fields gives its bytes back.
      EXPECT_EQ(ogg::render_page(page.header, page.body()), page.bytes);
    }
  }
}

TEST(OggCrc, KnownValues) {
  // The catalogue's CRC-32/POSIX (the same polynomial, not reflected,
  // initial value 0) checks "123456789" as 0x765E7680 after its final
  // inversion, which the Ogg CRC does not make.
  EXPECT_EQ(ogg::crc32(audio::as_bytes("")), 0u);
  EXPECT_EQ(ogg::crc32(audio::as_bytes("123456789")), 0x89A1897Fu);
}

TEST(OggPage, FieldsOfTheFirstPage) {
  const Bytes file = fixture("ogg/vorbis.ogg");
  MemorySource source(file);
  auto header = ogg::read_page_header(source, 0);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->flags, ogg::kFirstPage);
  EXPECT_EQ(header->granule, 0u);
  EXPECT_EQ(header->serial, 1234u);  // make-ogg.sh gives oggenc this serial
  EXPECT_EQ(header->sequence, 0u);
  // One lacing value of 30 means a single packet of 30 bytes. A value under 255 closes its packet,
  // and the whole page takes 27 + 1 + 30 = 58 bytes.
  EXPECT_EQ(header->lacing, std::vector<std::uint8_t>{30});
  EXPECT_TRUE(header->ends_packet());
}

TEST(OggPage, DamagedPages) {
  const Bytes file = fixture("ogg/vorbis.ogg");
  struct Case {
    const char* what;
    Bytes bytes;
    PageFault fault;
  };
  Bytes not_ogg = file;
  not_ogg[0] = 'X';
  Bytes version = file;
  version[4] = 1;
  // The cuts follow the first page's layout: 27 fixed bytes, one lacing byte, 30 body bytes. A cut
  // at 27 loses the segment table, and a cut at 40 leaves 12 of the 30 body bytes. So
  // read_page_header also fails when the body does not fit in the source, although it returns the
  // header alone.
  std::vector<Case> cases = {
      {"capture pattern cut short", Bytes(file.begin(), file.begin() + 3), PageFault::Truncated},
      {"fixed header cut short", Bytes(file.begin(), file.begin() + 20), PageFault::Truncated},
      {"segment table cut short", Bytes(file.begin(), file.begin() + 27), PageFault::Truncated},
      {"body cut short", Bytes(file.begin(), file.begin() + 40), PageFault::Truncated},
      {"no capture pattern", not_ogg, PageFault::NotAPage},
      {"version 1", version, PageFault::NotAPage},
  };
  for (const Case& c : cases) {
    MemorySource source(c.bytes);
    auto header = ogg::read_page_header(source, 0);
    ASSERT_FALSE(header.has_value()) << c.what;
    EXPECT_EQ(header.error().fault, c.fault) << c.what;
  }
  MemorySource source(file);
  EXPECT_EQ(ogg::read_page_header(source, file.size()).error().fault, PageFault::Truncated);
}

// ----- The first packets of a stream -----

TEST(OggStreamStart, HeaderPacketsOfEachCodec) {
  struct Case {
    const char* file;
    std::size_t packets;
    std::vector<std::string> signatures;
    std::size_t pages;
  };
  const std::vector<Case> cases = {
      {"ogg/vorbis.ogg", 3, {"\x01vorbis", "\x03vorbis", "\x05vorbis"}, 2},
      {"ogg/opus.opus", 2, {"OpusHead", "OpusTags"}, 2},
      {"ogg/speex.spx", 2, {"Speex   ", ""}, 2},
  };
  for (const Case& c : cases) {
    const Bytes file = fixture(c.file);
    MemorySource source(file);
    auto start = ogg::read_stream_start(source, c.packets, /*to_page_end=*/true);
    ASSERT_TRUE(start.has_value()) << c.file;
    EXPECT_FALSE(start->ended);
    ASSERT_EQ(start->packets.size(), c.packets) << c.file;
    EXPECT_EQ(start->pages.size(), c.pages) << c.file;
    for (std::size_t i = 0; i < c.packets; ++i) {
      EXPECT_TRUE(audio::has_signature(start->packet(i), 0, c.signatures[i])) << c.file << " " << i;
    }
    // The pages read end where the next page of the file begins.
    EXPECT_EQ(start->end(), pages_of(file)[c.pages].offset);
  }
}

TEST(OggStreamStart, StopsAtTheWantedPacket) {
  const Bytes file = fixture("ogg/vorbis.ogg");
  MemorySource source(file);
  auto start = ogg::read_stream_start(source, 1, false);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->pages.size(), 1u);
  EXPECT_EQ(start->packets.size(), 1u);
}

TEST(OggStreamStart, PassesOverOtherStreams) {
  const Bytes file = fixture("ogg/multiplexed.ogg");
  MemorySource source(file);
  auto start = ogg::read_stream_start(source, 3, true);
  ASSERT_TRUE(start.has_value());
  ASSERT_EQ(start->pages.size(), 2u);
  // Leaving out pages with another serial keeps the packet numbers right: an Opus page taken in
  // would put its packet at index 1 and push the Vorbis setup header off index 2.
  for (const auto& page : start->pages) EXPECT_EQ(page.header.serial, start->serial);
  // The second page of the first stream comes behind the Opus stream's
  // first page.
  EXPECT_GT(start->pages[1].offset, start->pages[0].header.size());
  EXPECT_TRUE(audio::has_signature(start->packet(2), 0, "\x05vorbis"));
}

TEST(OggStreamStart, DamagedStreams) {
  struct Case {
    const char* file;
    PageFault fault;
  };
  // Three packets are asked for, so the read goes on past the first page to damage that lies
  // behind it. A packet still open when the data runs out is Truncated, unlike a stream that stops
  // between two packets.
  for (const Case& c : std::vector<Case>{
           {"damaged/ogg-bad-crc.ogg", PageFault::BadChecksum},
           {"damaged/ogg-segment-table-past-end.ogg", PageFault::Truncated},
           {"damaged/ogg-packet-never-ends.ogg", PageFault::Truncated},
           {"damaged/ogg-version-1.ogg", PageFault::NotAPage},
       }) {
    const Bytes file = fixture(c.file);
    MemorySource source(file);
    auto start = ogg::read_stream_start(source, 3, false);
    ASSERT_FALSE(start.has_value()) << c.file;
    EXPECT_EQ(start.error().fault, c.fault) << c.file;
  }
}

TEST(OggStreamStart, AStreamThatEndsEarlyIsNoFault) {
  const Bytes file = fixture("damaged/ogg-one-packet.ogg");
  MemorySource source(file);
  auto start = ogg::read_stream_start(source, 2, true);
  ASSERT_TRUE(start.has_value());
  // The call succeeds with fewer packets than were asked for, so a caller has to look at `ended`
  // or the packet count before it uses packet(1).
  EXPECT_TRUE(start->ended);
  EXPECT_EQ(start->packets.size(), 1u);
}

// The fewest pages of one packet of `length` bytes.
std::size_t fewest_for(std::size_t length) {
  // Rounds up: 255 * 255 bytes take 256 segments, and (256 + 254) / 255 gives 2 pages; one byte
  // less takes 255 segments and 1 page.
  return (ogg::segments_of(length) + ogg::kMaxSegments - 1) / ogg::kMaxSegments;
}

// Packets laid out by paginate, with the given page flags.
Bytes paged(const std::vector<Bytes>& packets, std::size_t pages, std::uint8_t first_flags,
            std::uint8_t last_flags, std::uint64_t granule = 0) {
  std::vector<ogg::OutPacket> out;
  for (const Bytes& p : packets) out.push_back({p, granule});
  Bytes file;
  // The options are serial 7, first sequence number 0 and the flags of the outer pages. If
  // paginate refuses the page count it returns no pages, and the file comes out empty.
  for (const Bytes& page : ogg::paginate(out, pages, {7, 0, first_flags, last_flags})) {
    file.insert(file.end(), page.begin(), page.end());
  }
  return file;
}

TEST(OggStreamStart, ContinuationFlagsMustAgreeWithTheLacing) {
  // Two pages of one packet: the second must say that it continues.
  Bytes file = paged({Bytes(300, 'a')}, 2, ogg::kFirstPage, 0);
  const auto pages = pages_of(file);
  ASSERT_EQ(pages.size(), 2u);
  Bytes uncontinued = file;
  // 300 bytes make the segments 255 and 45, one on each page. Byte 5 holds the page's flags;
  // clearing kContinued there contradicts the first page, whose last lacing value of 255 leaves
  // the packet open.
  uncontinued[pages[1].offset + 5] &= ~ogg::kContinued;
  // The altered page needs a new checksum, or the read could report BadChecksum instead. The slice
  // may run to the end of the file because this is the last page.
  Bytes zeroed(uncontinued.begin() + pages[1].offset, uncontinued.end());
  std::fill(zeroed.begin() + 22, zeroed.begin() + 26, 0);
  audio::store_le32(std::span(uncontinued).subspan(pages[1].offset + 22, 4), ogg::crc32(zeroed));
  MemorySource source(uncontinued);
  auto start = ogg::read_stream_start(source, 1, false);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().fault, PageFault::BadContinuation);
}

TEST(OggStreamStart, PacketsAboveTheLimitAreRefused) {
  // One packet of the allocation limit and one byte more, on as few pages
  // as it takes, then the end of the stream.
  const std::size_t length = audio::kAllocationLimit + 1;
  // Fewer pages than fewest_for(length) would give an empty file. The pages are well formed, so
  // the packet's length is the one thing left to refuse.
  Bytes file = paged({Bytes(length, 'x')}, fewest_for(length), ogg::kFirstPage, ogg::kLastPage);
  MemorySource source(file);
  auto start = ogg::read_stream_start(source, 1, false);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().fault, PageFault::TooLarge);
}

// ----- Pagination -----

struct Laid {
  std::vector<RawPage> pages;
  ogg::StreamStart start;
};

Laid lay_out(const std::vector<Bytes>& packets, std::size_t pages, std::uint64_t granule = 0) {
  Bytes file = paged(packets, pages, ogg::kFirstPage, ogg::kLastPage, granule);
  MemorySource source(file);
  auto start = ogg::read_stream_start(source, packets.size(), true);
  EXPECT_TRUE(start.has_value());
  // The file and the source end with this function while callers go on to use start.packet(i), so
  // the returned StreamStart has to hold its bytes itself.
  return {pages_of(file), start ? *start : ogg::StreamStart{}};
}

TEST(OggPaginate, PacketsComeBackWhole) {
  // Sizes around the 255-byte segment and the 255-segment page.
  const std::vector<std::vector<std::size_t>> cases = {
      {0}, {1}, {254}, {255}, {256}, {510}, {255 * 255}, {255 * 255 - 1}, {255 * 255 + 1},
      {30, 3477, 4000}, {0, 0, 0}, {255, 255, 255}, {100000, 7},
  };
  for (const auto& sizes : cases) {
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Bytes p(sizes[i]);
      // Packets start at different values, and the pattern repeats after 256 bytes, not 255, so a
      // segment that is lost, doubled or out of place changes the bytes compared.
      for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i * 31 + j);
      packets.push_back(std::move(p));
    }
    std::vector<ogg::OutPacket> out;
    for (const Bytes& p : packets) out.push_back({p, 0});
    const std::size_t fewest = ogg::fewest_pages(out);
    // Tries the tightest layout, one page more, and one segment on each page, the largest count
    // that leaves no page without a segment. For 255 * 255 bytes these are 2, 3 and 256 pages.
    for (std::size_t pages : {fewest, fewest + 1, ogg::segments_of(out)}) {
      if (pages > ogg::segments_of(out)) continue;
      Laid laid = lay_out(packets, pages);
      ASSERT_EQ(laid.pages.size(), pages);
      ASSERT_EQ(laid.start.packets.size(), packets.size());
      for (std::size_t i = 0; i < packets.size(); ++i) {
        const ByteSpan got = laid.start.packet(i);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), packets[i].begin(), packets[i].end()))
            << "packet " << i << " of " << sizes.size() << " on " << pages << " pages";
      }
      for (const RawPage& page : laid.pages) EXPECT_LE(page.header.lacing.size(), ogg::kMaxSegments);
    }
  }
}

TEST(OggPaginate, APacketOfWholeSegmentsEndsWithAZeroLacing) {
  for (std::size_t k : {1u, 2u, 254u, 255u}) {
    Laid laid = lay_out({Bytes(255 * k, 'z')}, fewest_for(255 * k));
    std::vector<std::uint8_t> lacing;
    for (const RawPage& page : laid.pages) {
      lacing.insert(lacing.end(), page.header.lacing.begin(), page.header.lacing.end());
    }
    ASSERT_EQ(lacing.size(), k + 1) << k;
    EXPECT_EQ(lacing.back(), 0) << k;
    EXPECT_EQ(std::count(lacing.begin(), lacing.end(), 255), static_cast<long>(k)) << k;
    // 255 * 255 bytes take 256 segments: two pages, the first of which
    // ends no packet.
    if (k == 255) {
      ASSERT_EQ(laid.pages.size(), 2u);
      // The second page has the lone lacing value 0 and no body bytes. The packet still ends
      // there, so that page carries its granule position.
      EXPECT_TRUE(laid.pages[1].header.continued());
      EXPECT_EQ(laid.pages[0].header.granule, ogg::kNoGranule);
      EXPECT_EQ(laid.pages[1].header.granule, 0u);
    }
  }
}

TEST(OggPaginate, FlagsGranulesAndSequences) {
  // 1200 bytes (five segments) across three pages, then 10 bytes: two
  // segments a page.
  Laid laid = lay_out({Bytes(1200, 'a'), Bytes(10, 'b')}, 3, 4242);
  ASSERT_EQ(laid.pages.size(), 3u);
  const auto& p = laid.pages;
  EXPECT_EQ(p[0].header.flags, ogg::kFirstPage);
  EXPECT_EQ(p[1].header.flags, ogg::kContinued);
  EXPECT_EQ(p[2].header.flags, ogg::kContinued | ogg::kLastPage);
  // The segments are 255 and 255 on each of the first two pages, then 180 and 10 on the third.
  // Both packets end on the third, and a page on which no packet ends carries kNoGranule.
  EXPECT_EQ(p[0].header.granule, ogg::kNoGranule);
  EXPECT_EQ(p[1].header.granule, ogg::kNoGranule);
  EXPECT_EQ(p[2].header.granule, 4242u);
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].header.sequence, i);
    EXPECT_EQ(p[i].header.serial, 7u);
    EXPECT_EQ(p[i].header.lacing.size(), 2u);
  }
  EXPECT_EQ(p[2].header.lacing, (std::vector<std::uint8_t>{1200 - 4 * 255, 10}));

  // A page that begins with a new packet does not say it continues.
  Laid apart = lay_out({Bytes(300, 'a'), Bytes(300, 'b')}, 2, 9);
  ASSERT_EQ(apart.pages.size(), 2u);
  EXPECT_EQ(apart.pages[1].header.flags, ogg::kLastPage);
  EXPECT_EQ(apart.pages[0].header.granule, 9u);
}

TEST(OggPaginate, RefusesPageCountsThatCannotHold) {
  std::vector<Bytes> storage = {Bytes(100)};
  std::vector<ogg::OutPacket> one = {{storage[0], 0}};
  EXPECT_TRUE(ogg::paginate(one, 0, {}).empty());
  EXPECT_TRUE(ogg::paginate(one, 2, {}).empty());  // one segment cannot fill two pages
  EXPECT_EQ(ogg::paginate(one, 1, {}).size(), 1u);
  std::vector<Bytes> big = {Bytes(255 * 255 + 1)};
  std::vector<ogg::OutPacket> two = {{big[0], 0}};
  // 65026 bytes take 256 segments, one more than a page's segment table can list.
  EXPECT_TRUE(ogg::paginate(two, 1, {}).empty());
}

// ----- Renumbering -----

TEST(OggRenumber, ChecksumFollowsTheNewSequenceNumber) {
  const Bytes file = fixture("ogg/vorbis.ogg");
  for (const RawPage& page : pages_of(file)) {
    for (std::uint32_t sequence : {0u, 1u, page.header.sequence + 5, 0xFFFFFFFFu}) {
      ogg::PageHeader moved = page.header;
      moved.sequence = sequence;
      const Bytes expected = ogg::render_page(moved, page.body());
      // The new checksum is worked out without the page's bytes. A CRC is linear, so the change
      // depends on the bits that differ between the two numbers and on how many bytes follow them,
      // which is why the page's size goes in.
      EXPECT_EQ(ogg::checksum_after_renumbering(page.header.checksum, page.header.size(),
                                                page.header.sequence, sequence),
                stored_checksum(expected));
    }
  }
}

TEST(OggRenumber, ADamagedPageStaysDamaged) {
  const Bytes file = fixture("damaged/ogg-bad-crc.ogg");
  const auto pages = pages_of(file);
  const RawPage& bad = pages[1];
  Bytes zeroed = bad.bytes;
  std::fill(zeroed.begin() + 22, zeroed.begin() + 26, 0);
  // The XOR of the right and the stored checksum marks the damage. Renumbering has to keep these
  // bits wrong, so that a damaged page does not turn into one that passes the checksum test.
  const std::uint32_t mismatch = ogg::crc32(zeroed) ^ bad.header.checksum;
  ASSERT_NE(mismatch, 0u);
  ogg::PageHeader moved = bad.header;
  moved.sequence += 3;
  const Bytes whole = ogg::render_page(moved, bad.body());
  EXPECT_EQ(ogg::checksum_after_renumbering(bad.header.checksum, bad.header.size(),
                                            bad.header.sequence, moved.sequence),
            stored_checksum(whole) ^ mismatch);
}

// Applies renumbering splices and checks every page of the file.
TEST(OggRenumber, OnlyTheStreamsLaterPagesChange) {
  for (const char* name : {"ogg/multiplexed.ogg", "ogg/chained.ogg", "ogg/vorbis.ogg"}) {
    const Bytes file = fixture(name);
    const auto before = pages_of(file);
    const std::uint32_t serial = before[0].header.serial;
    MemorySource source(file);
    // Adds 2 to the numbers of this stream's pages from the file's second page on. In the
    // multiplexed file that page belongs to the other stream, so the walk may start on a foreign
    // page.
    auto splices = ogg::renumber_pages(source, before[1].offset, serial, 2);
    ASSERT_TRUE(splices.has_value()) << name;
    const Bytes after_bytes = audio::apply_splices(file, *splices);
    const auto after = pages_of(after_bytes);
    ASSERT_EQ(after.size(), before.size());
    bool past_end = false;  // behind the first stream's last page
    for (std::size_t i = 0; i < before.size(); ++i) {
      const bool ours = before[i].header.serial == serial && i >= 1 && !past_end;
      if (!ours) {
        EXPECT_EQ(after[i].bytes, before[i].bytes) << name << " page " << i;
        continue;
      }
      EXPECT_EQ(after[i].header.sequence, before[i].header.sequence + 2) << name << " page " << i;
      MemorySource check(after_bytes);
      EXPECT_TRUE(ogg::read_page_body(check, after[i].offset, after[i].header).has_value());
      // Nothing but the sequence number and the checksum moved.
      EXPECT_TRUE(std::equal(after[i].bytes.begin() + 26, after[i].bytes.end(),
                             before[i].bytes.begin() + 26, before[i].bytes.end()));
      // Set after the checks, because the last page itself is still renumbered; the pages behind
      // it keep their bytes.
      if (before[i].header.last()) past_end = true;
    }
  }
}

TEST(OggRenumber, StopsAtBytesThatAreNoPage) {
  Bytes file = fixture("ogg/vorbis.ogg");
  const auto pages = pages_of(file);
  const std::size_t junk_at = pages[2].offset;
  file[junk_at] = 'X';  // page 2 is no page any more; page 3 stays as it was
  MemorySource source(file);
  auto splices = ogg::renumber_pages(source, pages[1].offset, pages[0].header.serial, 1);
  ASSERT_TRUE(splices.has_value());
  ASSERT_EQ(splices->size(), 1u);
  // The sequence number starts at byte 18 and the checksum follows at 22, so one splice covers
  // both. Page 3 gets none, as the walk ends at page 2 without an error.
  EXPECT_EQ((*splices)[0].at, pages[1].offset + 18);
  MemorySource same(file);
  EXPECT_TRUE(ogg::renumber_pages(same, pages[1].offset, pages[0].header.serial, 0)->empty());
}

}  // namespace
