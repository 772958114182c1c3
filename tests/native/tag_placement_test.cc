// Where the tags of MPEG and ADTS streams lie, by the one rule that
// detection, the parse and the writers share, and when a frame header is
// believed: what the parse accepts, a save leaves readable with the values
// written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/containers/tag_blocks.h"
#include "audio/detect.h"
#include "audio/engine.h"
#include "sample_audio.h"
#include "splice_writers.h"
#include "util/tag_cores.h"

namespace {

using audio::AudioFormat;
using audio::MemorySource;
using Bytes = std::vector<std::uint8_t>;
using sample_audio::id3v1_block;
using sample_audio::mpeg_frames;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes synchsafe(std::uint32_t v) {
  return {static_cast<std::uint8_t>((v >> 21) & 0x7F), static_cast<std::uint8_t>((v >> 14) & 0x7F),
          static_cast<std::uint8_t>((v >> 7) & 0x7F), static_cast<std::uint8_t>(v & 0x7F)};
}

// An ID3v2 tag of `major` with a title frame and some padding.
Bytes id3v2_tag(std::uint8_t major, std::string_view title, std::uint8_t flags = 0) {
  Bytes body = text(major == 2 ? "TT2" : "TIT2");
  const std::uint32_t size = static_cast<std::uint32_t>(title.size() + 1);
  if (major == 2) {
    body.insert(body.end(), {0, 0, static_cast<std::uint8_t>(size)});
  } else {
    Bytes s = major == 4 ? synchsafe(size) : Bytes{0, 0, 0, static_cast<std::uint8_t>(size)};
    body.insert(body.end(), s.begin(), s.end());
    body.insert(body.end(), {0, 0});
  }
  body.push_back(0);
  body.insert(body.end(), title.begin(), title.end());
  body.resize(body.size() + 20, 0);
  return cat({text("ID3"), {major, 0, flags}, synchsafe(static_cast<std::uint32_t>(body.size())), body});
}

audio::containers::LeadingId3v2 leading(const Bytes& content) {
  MemorySource source(content);
  auto found = audio::containers::locate_leading_id3v2(source);
  EXPECT_TRUE(found.has_value());
  return found.value_or(audio::containers::LeadingId3v2{});
}

std::optional<AudioFormat> detect(const Bytes& content) {
  MemorySource source(content);
  auto found = audio::detect_audio_format(source);
  EXPECT_TRUE(found.has_value());
  return found.value_or(std::nullopt);
}

tags::Result<tags::AudioTags> read(const Bytes& content) { return tags::read_tags_from_bytes(content); }

// ----- The leading tags -----

TEST(LeadingId3v2, WhereTheTagsEnd) {
  const Bytes tag = id3v2_tag(4, "first");
  const Bytes v23 = id3v2_tag(3, "second");
  Bytes unknown_major = tag;
  unknown_major[3] = 5;
  Bytes high_bit = tag;
  high_bit[8] |= 0x80;
  Bytes footer_flag = id3v2_tag(4, "f", 0x10);
  const Bytes footer = cat({text("3DI"), {4, 0, 0x10}, Bytes(footer_flag.begin() + 6, footer_flag.begin() + 10)});
  Bytes runaway = tag;
  runaway.resize(tag.size() - 1);
  Bytes deep;
  for (int i = 0; i < 9; ++i) deep = cat({deep, tag});
  struct Case {
    const char* name;
    Bytes content;
    std::uint64_t end;
    bool refused;
  };
  const Case cases[] = {
      {"no tag", mpeg_frames(), 0, false},
      {"one tag", cat({tag, mpeg_frames()}), tag.size(), false},
      {"an unknown major version is no tag", cat({unknown_major, mpeg_frames()}), 0, false},
      {"a size byte with its high bit is no tag", cat({high_bit, mpeg_frames()}), 0, false},
      {"a footer that is there", cat({footer_flag, footer, mpeg_frames()}), footer_flag.size() + 10, false},
      {"a footer flag without the footer", cat({footer_flag, mpeg_frames()}), footer_flag.size(), false},
      {"stacked tags", cat({tag, v23, mpeg_frames()}), tag.size() + v23.size(), false},
      {"a tag that runs past the end", runaway, 0, true},
      {"a stacked tag that runs past the end", cat({tag, runaway}), tag.size(), true},
      {"more stacked tags than any tagger leaves", cat({deep, mpeg_frames()}), 8 * tag.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = leading(c.content);
    EXPECT_EQ(found.end, c.end);
    EXPECT_EQ(found.refused, c.refused);
  }
}

TEST(LeadingId3v2, DetectionSkipsTheTagsThatTheParseReads) {
  const Bytes tag = id3v2_tag(4, "t");
  Bytes unknown_major = tag;
  unknown_major[3] = 0x95;
  // ADTS frame syncs right behind a tag, and MPEG frames after it.
  const Bytes adts_sync = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC};
  const Bytes footer_flag = id3v2_tag(4, "f", 0x10);
  struct Case {
    const char* name;
    Bytes content;
    std::optional<AudioFormat> expected;
  };
  const Case cases[] = {
      {"stacked tags before fLaC", cat({tag, tag, text("fLaC")}), AudioFormat::FLAC},
      // The stack is read past; a sync inside the second tag is not seen.
      {"stacked tags before MPEG frames", cat({tag, id3v2_tag(3, "\xFF\xF1"), mpeg_frames()}), AudioFormat::MPEG},
      // An invalid header is no tag: the search starts at its first byte.
      {"an unknown major version", cat({unknown_major, mpeg_frames()}), AudioFormat::MPEG},
      {"an unknown major version before an ADTS sync", cat({unknown_major, adts_sync, mpeg_frames()}), AudioFormat::AAC},
      // A footer flag without its footer: what follows the body is audio.
      {"a footer flag without a footer", cat({footer_flag, text("fLaC")}), AudioFormat::FLAC},
      {"a tag that runs past the end", Bytes(tag.begin(), tag.end() - 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect(c.content), c.expected);
  }
}

TEST(LeadingId3v2, StackedTagsReadTheFirstAndASaveLeavesOneOrNone) {
  const Bytes file = cat({id3v2_tag(4, "First"), id3v2_tag(3, "Second"), mpeg_frames()});
  auto before = read(file);
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before->title, "First");

  tags::AudioTags record;
  record.album = "Album";
  auto written = tags::write_tags_into_bytes(file, record);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(leading(*written).end, written->size() - mpeg_frames().size()) << "one tag, then the frames";
  auto after = read(*written);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->title, "First");
  EXPECT_EQ(after->album, "Album");

  auto cleared = tags::clear_tags_in_bytes(file);
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(*cleared, mpeg_frames());
}

TEST(LeadingId3v2, RefusedTagsRefuseTheRead) {
  const Bytes tag = id3v2_tag(4, "t");
  Bytes deep;
  for (int i = 0; i < 9; ++i) deep = cat({deep, tag});
  for (const Bytes& file : {cat({deep, mpeg_frames()}), cat({tag, Bytes(tag.begin(), tag.end() - 1)})}) {
    auto result = read(file);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed to read audio file");
  }
}

// ----- The trailing tags -----

TEST(TrailingTags, AnId3v1MarkerInsideTheLeadingTagIsNoBlock) {
  // A file so short that its last 128 bytes begin inside the leading tag,
  // at a "TAG" in the title: the ID3v1 writer must not take that for a
  // block and overwrite the tag and the frame with it.
  Bytes title(40, 'x');
  std::memcpy(title.data() + 20, "TAG", 3);
  const Bytes tag = id3v2_tag(4, std::string(title.begin(), title.end()));
  const Bytes frame = mpeg_frames(1);
  const std::size_t marker = 10 + 10 + 1 + 20;
  const auto cut = static_cast<std::ptrdiff_t>(marker + 128 - tag.size());
  Bytes file = cat({tag, Bytes(frame.begin(), frame.begin() + cut)});
  ASSERT_EQ(file.size() - 128, marker) << "the last 128 bytes begin at the marker";
  ASSERT_TRUE(read(file).has_value()) << "a file of one frame cut short";

  MemorySource source(file);
  auto block = audio::containers::ends_with_id3v1(source, file.size(), tag.size());
  ASSERT_TRUE(block.has_value());
  EXPECT_FALSE(*block);
  Bytes written = file;
  audio::GenericTag v1(audio::TagFormat::ID3v1);
  audio::put_text_entry(v1, audio::GenericKey::TitleKey, "v1");
  ASSERT_TRUE(splice_writers::write_block(written, v1));
  EXPECT_TRUE(std::equal(file.begin(), file.end(), written.begin())) << "appended, nothing overwritten";
  EXPECT_EQ(written.size(), file.size() + 128);
}

// ----- Which frame headers are believed -----

TEST(FrameHeaders, AHeaderIsBelievedWithTheNextOneWhereItsLengthSays) {
  const Bytes tag = id3v2_tag(4, "Title");
  const Bytes one = mpeg_frames(1);
  Bytes lone = one;  // a header whose frame is followed by no header
  lone.resize(one.size() * 3, 0x11);
  Bytes other_rate = mpeg_frames(2);
  other_rate[417 + 2] = 0x94;  // the second frame at 48 kHz: no successor of the first
  Bytes free_format = {0xFF, 0xFB, 0x00, 0x00};
  free_format.resize(600, 0x22);
  // ADTS: 7-byte headers of 100-byte frames, AAC LC at 44.1 kHz.
  auto adts = [](int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
      Bytes frame(100, 0);
      const Bytes head = {0xFF, 0xF1, 0x50, 0x80, 0x0C, 0x9F, 0xFC};
      std::copy(head.begin(), head.end(), frame.begin());
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  };
  Bytes lone_adts = adts(1);
  lone_adts.resize(300, 0x33);
  struct Case {
    const char* name;
    Bytes content;
    bool readable;
  };
  const Case cases[] = {
      {"frames that follow each other", cat({tag, mpeg_frames(3)}), true},
      {"a lone header before junk", cat({tag, lone}), false},
      {"a successor of another sample rate", cat({tag, other_rate}), false},
      {"a file of one frame", cat({tag, one}), true},
      {"a file of one frame cut short", cat({tag, Bytes(one.begin(), one.begin() + 100)}), true},
      {"one frame before an ID3v1 block", cat({tag, one, id3v1_block("v1")}), true},
      {"a free-format frame", cat({tag, free_format}), true},
      {"ADTS frames", cat({tag, adts(3)}), true},
      {"a lone ADTS header before junk", cat({tag, lone_adts}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read(c.content);
    EXPECT_EQ(result.has_value(), c.readable) << (result ? "read" : result.error());
    if (!c.readable) {
      tags::AudioTags record;
      record.title = "Never";
      EXPECT_FALSE(tags::write_tags_into_bytes(c.content, record).has_value());
    }
  }
}

TEST(FrameHeaders, ContentOfAnotherFormatBehindTheTagIsRefused) {
  // Real MPEG frames inside: the frame search alone would find them.
  const Bytes tag = id3v2_tag(4, "Title");
  const Bytes riff = cat({text("RIFF"), {0, 0, 0, 0}, text("WAVEfmt "), Bytes(24, 0), mpeg_frames()});
  const Bytes matroska = cat({{0x1A, 0x45, 0xDF, 0xA3}, Bytes(28, 0), mpeg_frames()});
  const Bytes ogg = cat({text("OggS"), Bytes(24, 0), text("\x7F" "FLAC"), Bytes(3, 0), mpeg_frames()});
  for (const Bytes& inner : {riff, matroska, ogg}) {
    const Bytes file = cat({tag, inner});
    EXPECT_EQ(detect(file), AudioFormat::MPEG);
    auto result = read(file);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed to read audio file");
  }
}

// ----- A save that would not read again -----

TEST(SaveResult, ASaveThatUncoversAFalseId3v1BlockReadsAgain) {
  // The audio: junk around a free-format frame header, and an "APETAGEX"
  // whose "TAG" lies 128 bytes before the end of the audio. Behind it an
  // empty APE tag, which every save removes: the last 128 bytes then look
  // like an ID3v1 block that covers the frame, and are audio, not a block.
  Bytes audio(312, 0x55);
  std::memcpy(audio.data() + 181, "APETAGEX", 8);
  const Bytes free_format = {0xFF, 0xFB, 0x00, 0x00};
  std::copy(free_format.begin(), free_format.end(), audio.begin() + 215);
  Bytes footer = text("APETAGEX");
  for (std::uint32_t v : {2000u, 32u, 0u, 0u}) {
    for (int shift = 0; shift < 32; shift += 8) footer.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  footer.resize(32, 0);
  const Bytes file = cat({audio, footer});
  ASSERT_TRUE(read(file).has_value());

  tags::AudioTags record;
  record.title = "Never";
  auto written = tags::write_tags_into_bytes(file, record);
  ASSERT_TRUE(written.has_value()) << written.error();
  auto back = read(*written);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->title, "Never");
  auto cleared = tags::clear_tags_in_bytes(file);
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_TRUE(read(*cleared).has_value());
}

}  // namespace
