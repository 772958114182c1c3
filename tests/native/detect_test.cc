/*
 * Tests format detection on small byte buffers built in memory. Helpers assemble signatures, tags
 * and pages, and a wrapper runs the detector on each buffer, checks that the position is back at 0
 * and returns the format or nullopt. Two tests loop over tables of such cases; the others probe
 * the limit of the frame sync search and a start in mid-source.
 */
#include "audio/detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using audio::AudioFormat;
using Bytes = std::vector<std::uint8_t>;

// From a literal, embedded NULs included.
template <std::size_t N>
Bytes bytes_of(const char (&text)[N]) {
  // N counts the literal's terminating NUL, so N - 1 drops only that one and keeps the embedded
  // ones.
  return Bytes(text, text + N - 1);
}

Bytes padded(Bytes b, std::size_t size) {
  // Taking the larger size means padding never truncates an input that is already longer.
  b.resize(std::max(size, b.size()), 0);
  return b;
}

// An ID3v2 header declaring `size` bytes of body, then the body (zeros).
Bytes id3_tag(std::uint32_t size) {
  // The size is stored in four groups of seven bits, high group first, leaving each top bit clear.
  // A size of 20 becomes 0, 0, 0, 20, and 200 would become 0, 0, 1, 72.
  Bytes b = {'I', 'D', '3', 4, 0, 0,
             static_cast<std::uint8_t>((size >> 21) & 0x7F), static_cast<std::uint8_t>((size >> 14) & 0x7F),
             static_cast<std::uint8_t>((size >> 7) & 0x7F), static_cast<std::uint8_t>(size & 0x7F)};
  b.resize(10 + size, 0);
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes ogg_page(std::string_view codec_at_28) {
  // The codec name starts at offset 28, so an eight-character name such as "OpusHead" ends exactly
  // at 36 and needs no more padding.
  Bytes b = padded(bytes_of("OggS"), 28);
  for (char c : codec_at_28) b.push_back(static_cast<std::uint8_t>(c));
  return padded(b, 36);
}

// Two outcomes stay apart here: a failed detection trips the first expectation, while an
// unrecognised format is a successful result holding nullopt. After a failure value_or also yields
// nullopt, so the caller's loop can carry on.
std::optional<AudioFormat> detect(const Bytes& b) {
  audio::MemorySource source(b);
  auto result = audio::detect_audio_format(source);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(source.position(), 0u) << "detection must leave the source where it found it";
  return result.value_or(std::nullopt);
}

// One table row; an expected value of nullopt means that no format may be reported, and the name
// labels a mismatch.
struct Case {
  const char* name;
  Bytes input;
  std::optional<AudioFormat> expected;
};

TEST(DetectAudioFormat, SignatureTable) {
  // The Vorbis row is built by hand because its name sits at offset 29, one byte later than
  // ogg_page places a codec. In the MP4 row the literal is split after \x20, since the f of "ftyp"
  // is a hex digit and would be absorbed into the escape.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"lone 0xFF", {0xFF}, std::nullopt},
      {"MPEG frame sync FF FB", padded({0xFF, 0xFB, 0x90, 0x00}, 36), AudioFormat::MPEG},
      {"ADTS FF F1", padded({0xFF, 0xF1, 0x50, 0x80}, 36), AudioFormat::AAC},
      {"ADTS FF F9", padded({0xFF, 0xF9, 0x50, 0x80}, 36), AudioFormat::AAC},
      {"MPEG 2.5 FF E3", padded({0xFF, 0xE3}, 8), AudioFormat::MPEG},
      {"AIFF", padded(concat(bytes_of("FORM\0\0\0\0"), bytes_of("AIFF")), 36), AudioFormat::AIFF},
      {"AIFC", padded(concat(bytes_of("FORM\0\0\0\0"), bytes_of("AIFC")), 36), AudioFormat::AIFF},
      {"FORM of another type", padded(concat(bytes_of("FORM\0\0\0\0"), bytes_of("8SVX")), 36), std::nullopt},
      {"APE", bytes_of("MAC "), AudioFormat::APE},
      {"M too short", bytes_of("MA"), std::nullopt},
      {"Ogg Vorbis", [] { Bytes b = padded(bytes_of("OggS"), 29); for (char c : std::string("vorbis")) b.push_back(c); return padded(b, 36); }(), AudioFormat::OggVorbis},
      {"Opus", ogg_page("OpusHead"), AudioFormat::Opus},
      {"Speex", ogg_page("Speex   "), AudioFormat::Speex},
      {"OggS of another codec", ogg_page("FLAC    "), std::nullopt},
      {"OggS shorter than 36 bytes", padded(bytes_of("OggS"), 20), std::nullopt},
      {"WAV", padded(concat(bytes_of("RIFF\0\0\0\0"), bytes_of("WAVE")), 36), AudioFormat::WAV},
      {"RIFF of another type", padded(concat(bytes_of("RIFF\0\0\0\0"), bytes_of("AVI ")), 36), std::nullopt},
      {"FLAC", bytes_of("fLaC"), AudioFormat::FLAC},
      {"f too short", bytes_of("fLa"), std::nullopt},
      {"WavPack", bytes_of("wvpk"), AudioFormat::WavPack},
      {"MP4", padded(bytes_of("\0\0\0\x20" "ftypM4A "), 36), AudioFormat::MP4},
      {"Musepack SV8", bytes_of("MPCK"), AudioFormat::Musepack},
      {"Musepack SV7", bytes_of("MP+\x07"), AudioFormat::Musepack},
      {"no signature", bytes_of("hello world"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect(c.input), c.expected) << c.name;
  }
}

TEST(DetectAudioFormat, BehindAnId3v2Tag) {
  const Bytes tag = id3_tag(20);
  Bytes truncated = id3_tag(20);
  // Fifteen bytes are the 10-byte header plus 5 of the 20 declared body bytes.
  truncated.resize(15);  // the declared body reaches past the end
  const Bytes wave = padded(concat(bytes_of("RIFF\0\0\0\0"), bytes_of("WAVE")), 36);
  const std::vector<Case> cases = {
      {"fLaC", concat(tag, bytes_of("fLaC")), AudioFormat::FLAC},
      {"MAC", concat(tag, bytes_of("MAC ")), AudioFormat::APE},
      {"MPCK", concat(tag, bytes_of("MPCK")), AudioFormat::Musepack},
      {"MP+", concat(tag, bytes_of("MP+\x07")), AudioFormat::Musepack},
      {"MPEG frame", concat(tag, {0xFF, 0xFB, 0x90, 0x00}), AudioFormat::MPEG},
      {"ADTS frame", concat(tag, {0xFF, 0xF1, 0x50, 0x80}), AudioFormat::AAC},
      // No other signature is tried after a tag: only the frame sync.
      {"RIFF", concat(tag, wave), std::nullopt},
      {"RIFF then a frame sync", concat(concat(tag, wave), {0xFF, 0xFB}), AudioFormat::MPEG},
      {"declared size past the end", truncated, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect(c.input), c.expected) << c.name;
  }
}

TEST(DetectAudioFormat, FrameSyncSearchIsBoundedBy1024Bytes) {
  // A pair whose second byte is the 1024th byte is found; one byte later it
  // is not.
  Bytes inside(1022, 'x');
  // The filler covers indexes 0 to 1021, so the pair occupies 1022 and 1023.
  inside.push_back(0xFF);
  inside.push_back(0xFB);
  EXPECT_EQ(detect(inside), AudioFormat::MPEG);

  Bytes outside(1023, 'x');
  outside.push_back(0xFF);
  outside.push_back(0xFB);
  EXPECT_EQ(detect(outside), std::nullopt);

  // The same bound applies behind a tag.
  Bytes tagged = concat(id3_tag(0), Bytes(1023, 'x'));
  // A tag of size 0 is just its ten-byte header. After it come 1023 filler bytes, which makes 0xF1
  // the 1025th byte behind the tag.
  tagged.push_back(0xFF);
  tagged.push_back(0xF1);
  EXPECT_EQ(detect(tagged), std::nullopt);
}

TEST(DetectAudioFormat, StartsAtTheCurrentPositionAndReturnsThere) {
  Bytes b = concat(bytes_of("junk"), bytes_of("fLaC"));
  audio::MemorySource source(b);
  // Skipping the four junk bytes puts the signature at the current position. The detect helper
  // can't serve here, because it builds its own source and expects position 0.
  ASSERT_TRUE(source.seek(4));
  auto result = audio::detect_audio_format(source);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, AudioFormat::FLAC);
  EXPECT_EQ(source.position(), 4u);
}

}  // namespace
