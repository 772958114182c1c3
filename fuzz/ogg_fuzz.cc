// Hostile bytes through the Ogg page and packet reader, the renumbering and
// the comment packet's parse and write: no crash, no allocation above the
// limit, everything read stays inside the input, and a write that succeeds
// leaves pages that read back to the same tag, keeps the audio pages, and
// is stable under a second write.
//
// Random bytes seldom carry a matching page checksum, so the runs whose last
// byte is odd first put the right checksum into every page that the input's
// own lengths lay out: that lets the fuzzer reach the packets and the
// comment, while the others keep the checksum test in play.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio/byte_source.h"
#include "audio/bytes.h"
#include "audio/containers/ogg.h"
#include "audio/containers/ogg_page.h"
#include "fuzz_check.h"

namespace {

namespace ogg = audio::ogg;
using audio::Bytes;
using audio::MemorySource;

void fix_checksums(Bytes& bytes) {
  std::uint64_t at = 0;
  for (;;) {
    MemorySource source(bytes);
    auto header = ogg::read_page_header(source, at);
    if (!header) return;
    Bytes page(bytes.begin() + at, bytes.begin() + at + header->size());
    std::fill(page.begin() + 22, page.begin() + 26, 0);
    audio::store_le32(std::span(bytes).subspan(at + 22, 4), ogg::crc32(page));
    at += header->size();
  }
}

bool splices_fit(const audio::Splices& splices, std::uint64_t size) {
  std::uint64_t end = 0;
  for (const auto& s : splices) {
    if (s.at < end || s.removed > size || s.at > size - s.removed) return false;
    end = s.at + s.removed;
  }
  return true;
}

// The pages of the first stream behind its header pages, as a decoder sees
// them, and every page of other streams whole.
std::vector<Bytes> audio_pages(const Bytes& content, const ogg::StreamStart& start) {
  std::vector<Bytes> out;
  MemorySource source(content);
  std::uint64_t at = start.end();
  while (at < content.size()) {
    auto header = ogg::read_page_header(source, at);
    if (!header) break;
    Bytes page(content.begin() + at, content.begin() + at + header->size());
    if (header->serial == start.serial) std::fill(page.begin() + 18, page.begin() + 26, 0);
    out.push_back(std::move(page));
    at += header->size();
  }
  out.emplace_back(content.begin() + at, content.end());
  return out;
}

void stream_start(const Bytes& bytes, std::size_t packets, bool to_page_end) {
  MemorySource source(bytes);
  auto start = ogg::read_stream_start(source, packets, to_page_end);
  if (!start) return;
  check(start->end() <= bytes.size());
  check(start->data.size() <= audio::kAllocationLimit);
  std::uint64_t last = 0;
  for (const auto& page : start->pages) {
    check(page.offset >= last && page.header.serial == start->serial);
    last = page.offset + page.header.size();
  }
  for (const auto& packet : start->packets) {
    check(packet.at + packet.length <= start->data.size() && packet.last_page < start->pages.size());
  }
  auto renumbered = ogg::renumber_pages(source, start->end(), start->serial, 3);
  check(renumbered.has_value() && splices_fit(*renumbered, bytes.size()));
  for (const auto& s : *renumbered) check(s.removed == 8 && s.bytes.size() == 8);
}

void comment_round_trip(const Bytes& bytes, const audio::containers::OggCodec& codec) {
  MemorySource source(bytes);
  auto parsed = audio::containers::parse_ogg(source, codec);
  if (!parsed) return;
  audio::GenericTag tag = parsed->tags.empty() ? audio::GenericTag(audio::TagFormat::VorbisComment)
                                               : parsed->tags.front();
  MemorySource content(bytes);
  auto splices = audio::containers::write_ogg_comment(content, tag, codec);
  if (!splices) return;
  check(splices_fit(*splices, bytes.size()));
  const Bytes written = audio::apply_splices(bytes, *splices);

  MemorySource again(written);
  auto reparsed = audio::containers::parse_ogg(again, codec);
  check(reparsed.has_value() && reparsed->tags.size() == 1);
  check(reparsed->tags.front().entries.size() == tag.entries.size());
  check(reparsed->tags.front().pictures.size() == tag.pictures.size());

  MemorySource before_source(bytes), after_source(written);
  auto before = ogg::read_stream_start(before_source, codec.header_packets, true);
  auto after = ogg::read_stream_start(after_source, codec.header_packets, true);
  check(before && after && before->packets.size() == after->packets.size());
  check(audio_pages(bytes, *before) == audio_pages(written, *after));

  MemorySource second(written);
  auto twice = audio::containers::write_ogg_comment(second, reparsed->tags.front(), codec);
  check(twice.has_value() && twice->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes bytes(data, data + size);
  if (size > 0 && (data[size - 1] & 1)) fix_checksums(bytes);
  for (std::size_t packets : {1u, 2u, 3u}) {
    stream_start(bytes, packets, false);
    stream_start(bytes, packets, true);
  }
  for (const auto* codec : {&audio::containers::kVorbisCodec, &audio::containers::kOpusCodec,
                            &audio::containers::kSpeexCodec}) {
    comment_round_trip(bytes, *codec);
  }
  return 0;
}
