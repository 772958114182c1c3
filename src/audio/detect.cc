/*
 * Names the audio format of a content from its first bytes. classify compares a zero-padded buffer
 * of up to 36 bytes with known signatures and reports an Outcome; signature_format stops there and
 * gives a format or nullopt. detect_audio_format goes on from that Outcome: it looks behind
 * leading ID3v2 tags, or searches for a frame sync when no signature matched. The helpers read
 * from wherever the source stands, so each seek before a read decides what is examined, and the
 * last one puts the source back at its start.
 */
#include "detect.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "containers/tag_blocks.h"

namespace audio {

namespace {

// How far the frame-sync search looks.
constexpr std::size_t kSyncSearch = 1024;

// NotRecognised still leads to the frame-sync search, while Empty ends detection at once, since
// there is nothing to search.
enum class Outcome { Format, Id3v2, NotRecognised, Empty };

// `format` has a meaning only when `outcome` is Format; the MPEG default is a mere filler.
struct Classified {
  Outcome outcome = Outcome::NotRecognised;
  AudioFormat format = AudioFormat::MPEG;
};

// Checks no length: the caller makes sure that `at` plus the text stays inside the buffer. Zero
// padding keeps a short read from matching, as no text here contains a zero byte.
bool starts(const std::uint8_t* b, std::size_t at, const char* text) {
  return std::memcmp(b + at, text, std::strlen(text)) == 0;
}

Classified found(AudioFormat f) { return {Outcome::Format, f}; }

// Signatures that the switch in classify does not settle. "ftyp" sits at offset 4, behind a size
// field, so the first byte cannot select it.
Classified general_checks(const std::uint8_t* b, std::size_t n) {
  if (n >= 8 && starts(b, 4, "ftyp")) return found(AudioFormat::MP4);
  if (n >= 4 && starts(b, 0, "MPCK")) return found(AudioFormat::Musepack);
  if (n >= 3 && starts(b, 0, "MP+")) return found(AudioFormat::Musepack);
  // Where the tags end is decided by the rule that the parse and the
  // writers share (containers::locate_leading_id3v2).
  if (n >= 10 && starts(b, 0, "ID3")) return {Outcome::Id3v2};
  return {};
}

// The signature rule over the first n (at most 36) bytes; bytes past n are 0.
Classified classify(const std::uint8_t* b, std::size_t n) {
  if (n == 0) return {Outcome::Empty};
  // In the cases below, `break` goes on to general_checks, while `return {}` rules out every
  // signature and leaves only the frame-sync search.
  switch (b[0]) {
    case 0xFF:
      if (n == 1) return {};
      // Mask 0x16 keeps the two layer bits and the bit above them. ADTS has layer 0: 0xF1 & 0x16 =
      // 0x10 gives AAC, while 0xFB & 0x16 = 0x12 (Layer III) gives MPEG.
      if (b[1] >= 0xE0) return found((b[1] & 0x16) == 0x10 ? AudioFormat::AAC : AudioFormat::MPEG);
      break;
    case 'F':
      if (n >= 12 && starts(b, 0, "FORM")) {
        if (starts(b, 8, "AIFF") || starts(b, 8, "AIFC")) return found(AudioFormat::AIFF);
        return {};
      }
      break;
    case 'M':
      if (n < 3) return {};
      if (starts(b, 0, "MAC")) return found(AudioFormat::APE);
      break;
    case 'O':
      // An Ogg page header of 27 bytes and a one-entry segment table put the first packet at
      // offset 28. "OpusHead" then ends exactly at byte 36, hence the demand for a full buffer.
      // "vorbis" is at 29 because a packet type byte precedes it.
      if (n == 36 && starts(b, 0, "OggS")) {
        if (starts(b, 29, "vorbis")) return found(AudioFormat::OggVorbis);
        if (starts(b, 28, "OpusHead")) return found(AudioFormat::Opus);
        if (starts(b, 28, "Speex   ")) return found(AudioFormat::Speex);
        return {};
      }
      break;
    case 'R':
      if (n >= 12 && starts(b, 0, "RIFF")) {
        if (starts(b, 8, "WAVE")) return found(AudioFormat::WAV);
        return {};
      }
      break;
    case 'f':
      if (n < 4) return {};
      if (starts(b, 0, "fLaC")) return found(AudioFormat::FLAC);
      break;
    case 'w':
      if (n < 4) return {};
      if (starts(b, 0, "wvpk")) return found(AudioFormat::WavPack);
      break;
    default:
      break;
  }
  return general_checks(b, n);
}

std::expected<std::size_t, IoError> read_some(ByteSource& source, std::uint8_t* out,
                                              std::size_t count) {
  return source.read(std::span(out, count));
}

// Reads up to kSyncSearch bytes from the current position looking for a
// 0xFF byte followed by one of 0xE0 or more.
std::expected<std::optional<AudioFormat>, IoError> frame_sync_search(ByteSource& source) {
  std::array<std::uint8_t, kSyncSearch> window{};
  auto n = read_some(source, window.data(), window.size());
  if (!n) return std::unexpected(n.error());
  // `i + 1 < *n` keeps the second byte inside what was read; with 0 or 1 bytes the loop does not
  // run.
  for (std::size_t i = 0; i + 1 < *n; ++i) {
    if (window[i] == 0xFF && window[i + 1] >= 0xE0) {
      return (window[i + 1] & 0x16) == 0x10 ? AudioFormat::AAC : AudioFormat::MPEG;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<AudioFormat> signature_format(std::span<const std::uint8_t> head) {
  std::array<std::uint8_t, kSignatureBytes> bytes{};
  const std::size_t n = std::min(head.size(), bytes.size());
  std::copy_n(head.begin(), n, bytes.begin());
  Classified c = classify(bytes.data(), n);
  if (c.outcome != Outcome::Format) return std::nullopt;
  return c.format;
}

std::expected<std::optional<AudioFormat>, IoError> detect_audio_format(ByteSource& source) {
  const std::uint64_t start = source.position();
  std::array<std::uint8_t, kSignatureBytes> head{};
  auto n = read_some(source, head.data(), head.size());
  if (!n) return std::unexpected(n.error());
  // Back to the start, because the later steps read from the current position.
  if (auto s = source.seek(start); !s) return std::unexpected(s.error());

  Classified c = classify(head.data(), *n);
  std::expected<std::optional<AudioFormat>, IoError> result = std::nullopt;
  switch (c.outcome) {
    case Outcome::Empty:
    case Outcome::Format:
      if (c.outcome == Outcome::Format) result = c.format;
      return result;
    case Outcome::Id3v2: {
      // Detection reads the leading tags as the parse and the writers do:
      // a header that they would not take for a tag is no tag here either
      // (the frame-sync search then starts at the header), and tags that
      // they refuse give no format.
      auto leading = containers::locate_leading_id3v2(source, start);
      if (!leading) return std::unexpected(leading.error());
      if (leading->refused) {
        result = std::nullopt;
        break;
      }
      // No tag was taken, so the bytes at `start` are searched like any other content.
      if (leading->end == start) {
        if (auto s = source.seek(start); !s) return std::unexpected(s.error());
        result = frame_sync_search(source);
        break;
      }
      const std::uint64_t after = leading->end;
      if (auto s = source.seek(after); !s) return std::unexpected(s.error());
      // Zero-filled, so that fewer than 4 bytes behind the tags cannot match a signature by
      // accident.
      std::array<std::uint8_t, 4> next{};
      auto m = read_some(source, next.data(), next.size());
      if (!m) return std::unexpected(m.error());
      // Undoes the 4-byte read; otherwise the search below would miss a frame that begins right
      // behind the tags.
      if (auto s = source.seek(after); !s) return std::unexpected(s.error());
      if (starts(next.data(), 0, "MAC")) {
        result = AudioFormat::APE;
      } else if (starts(next.data(), 0, "MP+") || std::memcmp(next.data(), "MPCK", 4) == 0) {
        result = AudioFormat::Musepack;
      } else if (std::memcmp(next.data(), "fLaC", 4) == 0) {
        result = AudioFormat::FLAC;
      } else {
        result = frame_sync_search(source);
      }
      break;
    }
    case Outcome::NotRecognised:
      result = frame_sync_search(source);
      break;
  }
  // Tests for an I/O error, not for a missing format: a nullopt result still counts as a value and
  // goes on to the seek.
  if (!result) return result;
  if (auto s = source.seek(start); !s) return std::unexpected(s.error());
  return result;
}

}  // namespace audio
