// The part of the container battery that only a native test can see: which
// bytes a read and a save touch. Each row grows a real fixture by a
// megabyte of audio payload where its container allows (the sizes its
// layout declares brought up to date) and says where that megabyte lies; a
// read of the tags and every pass of a save must stay out of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/byte_source.h"
#include "audio/containers/flac.h"
#include "audio/containers/mp4_atoms.h"
#include "audio/containers/ogg_page.h"
#include "audio/containers/tag_blocks.h"
#include "audio/detect.h"
#include "audio/engine.h"
#include "recording_source.h"
#include "util/audio_tags.h"
#include "util/tag_conversion.h"
#include "util/tag_cores.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Gap {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

constexpr std::uint64_t kGap = 1u << 20;

// MPEG and ADTS: zeros after the first frames are junk between frames that
// no tag reader walks; the trailing tags stay at the end.
Gap grow_frame_stream(Bytes& file, std::uint64_t at) {
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), kGap, 0);
  return {at, at + kGap};
}

// Ogg: copies of the stream's first audio page inserted behind it, with
// their own sequence numbers, and the later pages of the stream numbered on
// from them, so that the stream stays whole.
Gap grow_ogg(Bytes& file) {
  audio::MemorySource source(file);
  std::vector<std::pair<std::uint64_t, audio::ogg::PageHeader>> pages;
  for (std::uint64_t at = 0; at < file.size();) {
    auto header = audio::ogg::read_page_header(source, at);
    if (!header) return {};
    pages.emplace_back(at, *header);
    at += header->size();
  }
  const std::uint32_t serial = pages[0].second.serial;
  std::size_t first_audio = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::uint64_t granule = pages[i].second.granule;
    if (pages[i].second.serial == serial && granule != 0 && granule != audio::ogg::kNoGranule) {
      first_audio = i;
      break;
    }
  }
  if (first_audio == 0) return {};
  const auto& [audio_at, audio_page] = pages[first_audio];
  const audio::ByteSpan body = audio::ByteSpan(file).subspan(audio_at + audio_page.header_size(),
                                                             audio_page.body_size());
  Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(audio_at + audio_page.size()));
  const Gap gap{out.size(), 0};
  std::uint32_t sequence = audio_page.sequence;
  while (out.size() < gap.start + kGap) {
    audio::ogg::PageHeader copy = audio_page;
    copy.sequence = ++sequence;
    copy.flags = audio_page.flags & audio::ogg::kContinued;
    const Bytes page = audio::ogg::render_page(copy, body);
    out.insert(out.end(), page.begin(), page.end());
  }
  const std::uint64_t gap_end = out.size();
  for (std::size_t i = first_audio + 1; i < pages.size(); ++i) {
    auto [at, header] = pages[i];
    const audio::ByteSpan rest = audio::ByteSpan(file).subspan(at + header.header_size(), header.body_size());
    if (header.serial == serial) header.sequence = ++sequence;
    const Bytes page = audio::ogg::render_page(header, rest);
    out.insert(out.end(), page.begin(), page.end());
  }
  file = std::move(out);
  return {gap.start, gap_end};
}

// FLAC: the payload right behind the metadata blocks, where the frames
// begin; no size covers the frames.
Gap grow_flac(Bytes& file) {
  audio::MemorySource source(file);
  auto marker = audio::containers::leading_id3v2_end(source);
  auto metadata = audio::containers::flac::walk_metadata(source, marker.value_or(0));
  EXPECT_TRUE(metadata.has_value());
  if (!metadata) return {};
  return grow_frame_stream(file, metadata->frames);
}

// WAV and AIFF: a megabyte more of samples at the start of the audio
// chunk ("data", or "SSND" behind its offset and block size), the chunk's
// and the container's sizes brought up to date.
Gap grow_audio_chunk(Bytes& file) {
  const bool big_endian = file[0] == 'F';
  auto get32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{file[at + i]} << (big_endian ? 8 * (3 - i) : 8 * i);
    return v;
  };
  auto set32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (big_endian ? 8 * (3 - i) : 8 * i));
  };
  for (std::size_t at = 12; at + 8 <= file.size();) {
    const std::uint32_t size = get32(at + 4);
    const std::string name(file.begin() + at, file.begin() + at + 4);
    if (name == "data" || name == "SSND") {
      const std::size_t start = at + 8 + (name == "SSND" ? 8 : 0);
      file.insert(file.begin() + static_cast<std::ptrdiff_t>(start), kGap, 0);
      set32(at + 4, size + static_cast<std::uint32_t>(kGap));
      set32(4, get32(4) + static_cast<std::uint32_t>(kGap));
      return {start, start + kGap};
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

// MP4: zeros at the end of the last "mdat", behind every sample that the
// tables point at, with the mdat's size brought up to date; what follows
// (a moov, a fragment index) moves, and nothing points at it.
Gap grow_last_mdat(Bytes& file) {
  audio::MemorySource source(file);
  auto top = audio::mp4::read_top_level(source, /*stop_at_moov=*/false);
  EXPECT_TRUE(top.has_value());
  if (!top) return {};
  auto mdat = std::find_if(top->rbegin(), top->rend(), [](const auto& a) { return a.is("mdat"); });
  EXPECT_TRUE(mdat != top->rend() && mdat->header == 8) << "an mdat with a 32-bit size";
  if (mdat == top->rend() || mdat->header != 8) return {};
  audio::store_be32(std::span(file).subspan(mdat->at, 4), static_cast<std::uint32_t>(mdat->size + kGap));
  return grow_frame_stream(file, mdat->end());
}

// WavPack: more blocks behind the first, copies of it, as a longer encode
// would have them.
Gap grow_wavpack(Bytes& file) {
  const std::uint64_t block = 8 + (file[4] | file[5] << 8 | file[6] << 16 | std::uint64_t{file[7]} << 24);
  const Bytes first(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(block));
  Bytes blocks;
  while (blocks.size() < kGap) blocks.insert(blocks.end(), first.begin(), first.end());
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(block), blocks.begin(), blocks.end());
  return {block, block + blocks.size()};
}

struct Row {
  const char* name;
  const char* fixture;
  // Grows `file` by a payload it says where; an empty gap when the fixture
  // does not allow it (a test failure).
  Gap (*grow)(Bytes& file);
};

const Row kRows[] = {
    {"mpeg", "mpeg/id3v2-ape-id3v1.mp3", [](Bytes& f) { return grow_frame_stream(f, 1500); }},
    {"mpeg-id3v23", "mpeg/id3v23.mp3", [](Bytes& f) { return grow_frame_stream(f, f.size() - 400); }},
    {"aac", "aac/id3v24.aac", [](Bytes& f) { return grow_frame_stream(f, f.size() - 200); }},
    {"ogg-vorbis", "ogg/vorbis-tagged.ogg", grow_ogg},
    {"opus", "ogg/opus-tagged.opus", grow_ogg},
    {"speex", "ogg/speex-tagged.spx", grow_ogg},
    {"ogg-multiplexed", "ogg/multiplexed.ogg", grow_ogg},
    {"flac", "flac/tagged.flac", grow_flac},
    {"flac-id3v2", "flac/id3v2.flac", grow_flac},
    {"flac-no-padding", "flac/no-padding.flac", grow_flac},
    {"wav", "wav/extensible-id3v24.wav", grow_audio_chunk},
    {"wav-id3-before-data", "wav/float-id3v23-middle.wav", grow_audio_chunk},
    {"wav-info", "wav/u8-odd-info-id3.wav", grow_audio_chunk},
    {"aiff", "aiff/id3v24.aiff", grow_audio_chunk},
    {"aiff-text", "aiff/text.aiff", grow_audio_chunk},
    {"aifc-id3-before-ssnd", "aiff/id3-middle.aifc", grow_audio_chunk},
    {"mp4-moov-first", "mp4/aac-faststart.m4a", grow_last_mdat},
    {"mp4-moov-last", "mp4/alac-moov-last.m4a", grow_last_mdat},
    {"mp4-fragments", "mp4/aac-fragmented.m4a", grow_last_mdat},
    {"wavpack", "wv/tagged.wv", grow_wavpack},
    // Monkey's Audio and Musepack: inside the frames, behind the stream
    // header and the 76 bytes that the header test looks at (behind the
    // 86-byte ID3v2 tag of the second file).
    {"monkeys-audio", "ape/tagged.ape", [](Bytes& f) { return grow_frame_stream(f, 100); }},
    {"monkeys-audio-id3v2", "ape/id3v2.ape", [](Bytes& f) { return grow_frame_stream(f, 164); }},
    {"musepack-sv8", "mpc/sv8-tagged.mpc", [](Bytes& f) { return grow_frame_stream(f, 100); }},
    {"musepack-sv7", "mpc/sv7-tagged.mpc", [](Bytes& f) { return grow_frame_stream(f, 40); }},
};

class BatteryReads : public ::testing::TestWithParam<Row> {};

TEST_P(BatteryReads, ReadAndSaveStayOutOfTheAudioPayload) {
  const Row& row = GetParam();
  Bytes file = fixture(row.fixture);
  auto expected = tags::read_tags_from_bytes(file);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  const Gap gap = row.grow(file);
  ASSERT_LT(gap.start, gap.end) << "the fixture could not be grown";
  ASSERT_LE(gap.end, file.size());

  RecordingSource reading(file);
  auto record = tags::read_primary_tags(reading);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(*record, *expected) << "the grown file reads as the fixture";
  EXPECT_EQ(reading.bytes_read_within(gap.start, gap.end), 0u) << "the read stayed out of the payload";

  // A save with every tag of the file: detection and each writer read
  // through the content, and none of them reads the payload.
  RecordingSource parsing(file);
  auto detected = audio::detect_audio_format(parsing);
  ASSERT_TRUE(detected && *detected);
  auto parsed = audio::parse_audio(parsing, **detected);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().why;
  tags::AudioTags change;
  change.title = "Changed";
  const audio::TagFormat primary = audio::primary_tag_format(parsed->format);
  if (!audio::find_tag(*parsed, primary)) audio::store_tag(*parsed, audio::new_generic_tag(primary));
  tags::apply_audio_tags(change, *audio::find_tag(*parsed, primary));
  RecordingSource original(file);
  auto layout = audio::save_tags_to(*parsed, original, audio::WriteSettings{});
  ASSERT_TRUE(layout.has_value()) << audio::describe_tag_error(layout.error());
  EXPECT_EQ(original.bytes_read_within(gap.start, gap.end), 0u) << "the save stayed out of the payload";

  Bytes saved = layout->materialize(file);
  auto back = tags::read_tags_from_bytes(saved);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->title, "Changed");
}

INSTANTIATE_TEST_SUITE_P(Containers, BatteryReads, ::testing::ValuesIn(kRows),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
