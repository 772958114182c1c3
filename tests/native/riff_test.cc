// WAV and AIFF: the chunk walk, the RIFF INFO and AIFF text codecs, the
// three writers as splices, and whole saves through the cores. The main
// paths run over the committed fixtures (ffmpeg and sox output, ID3 chunks
// written by mutagen; see tests/fixtures/make-riff.sh); damaged and edge
// layouts are built here.

#include "audio/containers/riff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "audio/byte_source.h"
#include "audio/detect.h"
#include "audio/engine.h"
#include "audio/layout.h"
#include "audio/tags/aiff_text.h"
#include "audio/tags/riff_info.h"
#include "recording_source.h"
#include "util/tag_cores.h"

namespace {

namespace riff = audio::containers::riff;
using audio::AudioFormat;
using audio::GenericKey;
using audio::GenericTag;
using audio::TagEntry;
using audio::TagFormat;
using audio::TagKey;
using Bytes = std::vector<std::uint8_t>;

// FIXTURES_DIR has to be a string literal defined by the build. Fixture names in the tests are
// relative to it, such as "wav/info.wav".
const std::string kFixtures = FIXTURES_DIR;

// gtest's ASSERT macros need a function that returns void, so a file that cannot be opened is
// recorded with EXPECT and comes back as an empty vector. The test then goes on with no bytes.
Bytes fixture(const std::string& relative) {
  std::ifstream in(kFixtures + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the characters as they stand, with no terminator; a test that wants a NUL in its data
// spells it out.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Appends four bytes. The shift picks which byte goes first: 20 becomes 0, 0, 0, 20 in big-endian
// order (AIFF) and 20, 0, 0, 0 in little-endian order (WAV).
void put32(Bytes& out, std::uint32_t v, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 8 * (3 - i) : 8 * i;
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

// The inverse of put32. There is no bounds check, so b must hold at least at + 4 bytes.
std::uint32_t get32(const Bytes& b, std::size_t at, bool big_endian) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // Widened to 32 bits before the shift, so that a byte of 0x80 or more moved up by 24 does not
    // land in the sign bit of an int.
    const std::uint32_t byte = b[at + static_cast<std::size_t>(i)];
    v |= byte << (big_endian ? 8 * (3 - i) : 8 * i);
  }
  return v;
}

// ----- Containers made in code -----

struct Piece {
  // Written as it is, without padding to four characters, so a well-formed chunk needs a name of
  // exactly four bytes, as in "fmt ".
  std::string name;
  Bytes data;
  // Changes the header field alone. Data(10) with a declared size of 4000 still puts ten bytes in
  // the file, which is how the overrunning chunks are made.
  std::optional<std::uint32_t> size;  // the declared size, when not the data's
  // Has an effect only when the real data is odd in length; the declared size plays no part in it.
  bool pad = true;                    // the pad byte after odd data
};

// wav() and aiff() fill this by position, so the order of the members matters: byte order, id,
// type, chunks, size, trailing.
struct Made {
  bool big_endian = false;
  std::string id = "RIFF";
  std::string type = "WAVE";
  std::vector<Piece> chunks;
  // Set to build a container that claims too much or too little. The bytes written stay the same;
  // only the field at offset 4 differs.
  std::optional<std::uint32_t> size;  // the container size, when not the true one
  Bytes trailing;                     // bytes behind the container

  Bytes bytes() const {
    // The form type is part of the body, so it counts toward the container size, while the 8
    // header bytes do not. One 16-byte "fmt " chunk gives 4 + 8 + 16 = 28.
    Bytes body = text_bytes(type);
    for (const Piece& c : chunks) {
      body.insert(body.end(), c.name.begin(), c.name.end());
      put32(body, c.size.value_or(static_cast<std::uint32_t>(c.data.size())), big_endian);
      body.insert(body.end(), c.data.begin(), c.data.end());
      // The pad follows the data but is not added to the chunk's own size. It does count toward
      // the container size, because it is part of the body.
      if ((c.data.size() & 1) && c.pad) body.push_back(0);
    }
    // The header can be written only now, since its size is that of the finished body.
    Bytes out = text_bytes(id);
    put32(out, size.value_or(static_cast<std::uint32_t>(body.size())), big_endian);
    out.insert(out.end(), body.begin(), body.end());
    // Added after the size was taken, so these bytes lie outside the container unless a test
    // raises the size field to take them in.
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
  }
};

// Sixteen bytes of plain PCM format, little-endian: one channel, 8000 samples a second (0x1F40),
// 16000 bytes a second (0x3E80), 2 bytes a frame, 16 bits. The even length means that no pad
// follows, so the chunk takes 24 bytes in the file.
Bytes fmt_chunk() { return {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0}; }

// Little-endian sizes. The last two members stay empty, so the container gets its true size and
// nothing behind it; tests set them afterwards to damage the layout.
Made wav(std::vector<Piece> chunks) {
  return Made{false, "RIFF", "WAVE", std::move(chunks), {}, {}};
}
// The same for a FORM container, whose sizes are big-endian.
Made aiff(std::vector<Piece> chunks) {
  return Made{true, "FORM", "AIFF", std::move(chunks), {}, {}};
}

// An ID3v2.4 tag with one UTF-8 title frame, padded to `padding` zeros.
Bytes id3_tag(std::string_view title, std::size_t padding = 0) {
  Bytes frame = {'T', 'I', 'T', '2'};
  put32(frame, static_cast<std::uint32_t>(title.size() + 1), true);  // < 128: synchsafe as is
  // Two flag bytes, then the encoding byte 3 for UTF-8. The encoding byte is the + 1 in the frame
  // size above; the flags belong to the frame header and are not counted.
  frame.insert(frame.end(), {0, 0, 3});
  frame.insert(frame.end(), title.begin(), title.end());
  // The size in the tag header covers the frame and the padding but not the 10 header bytes. The
  // title "First" gives a frame of 10 + 1 + 5 = 16 bytes and a tag of 26.
  const std::size_t size = frame.size() + padding;
  Bytes tag = {'I', 'D', '3', 4, 0, 0};
  // Synchsafe: seven bits to a byte, highest first, with the top bit clear. A size of 200 is
  // written as 0, 0, 1, 72, since 1 * 128 + 72 = 200.
  for (int shift = 21; shift >= 0; shift -= 7)
    tag.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
  tag.insert(tag.end(), frame.begin(), frame.end());
  tag.resize(tag.size() + padding, 0);
  return tag;
}

// Builds the data of a LIST chunk, without the chunk's own header: the list type, then the
// sub-chunks with little-endian sizes. A pad byte after odd data is left out of the sub-chunk's
// size, as with top-level chunks.
Bytes info_data(std::vector<std::pair<std::string, Bytes>> subs) {
  Bytes out = text_bytes("INFO");
  for (auto& [id, data] : subs) {
    out.insert(out.end(), id.begin(), id.end());
    put32(out, static_cast<std::uint32_t>(data.size()), false);
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1) out.push_back(0);
  }
  return out;
}

// Lists the chunks of a file held in memory. The file must have its first 8 bytes, since the
// container size is read from offset 4.
riff::ChunkList walk(const Bytes& file, bool big_endian) {
  audio::MemorySource source(file);
  // The walk stops at the end of the container or of the file, whichever comes first. A size of
  // 1000 in a 54-byte file gives 54, and bytes behind the container are not walked.
  const std::uint64_t end = std::min<std::uint64_t>(8 + get32(file, 4, big_endian), file.size());
  auto list = riff::list_chunks(source, big_endian, end);
  EXPECT_TRUE(list.has_value());
  return *list;
}

// The names are copied into strings, so the result can outlive the chunk list that it was made
// from.
std::vector<std::string> names(const riff::ChunkList& list) {
  std::vector<std::string> out;
  for (const riff::Chunk& c : list.chunks) out.emplace_back(c.name());
  return out;
}

// Gives the first chunk of that exact name; case counts, so "id3 " does not find "ID3 ". The
// pointer leads into the list and dies with it: a caller that passes a temporary must copy what it
// needs in the same expression.
const riff::Chunk* find(const riff::ChunkList& list, std::string_view name) {
  for (const riff::Chunk& c : list.chunks) {
    if (c.name() == name) return &c;
  }
  return nullptr;
}

// The chunk's bytes (header, data, pad), or nothing.
Bytes chunk_bytes(const Bytes& file, bool big_endian, std::string_view name) {
  const riff::ChunkList list = walk(file, big_endian);
  const riff::Chunk* c = find(list, name);
  if (c == nullptr) return {};
  // The clamp matters for a last chunk that lacks its pad or declares more than the file holds;
  // without it the range would run past the end of the vector.
  const std::size_t end =
      std::min<std::size_t>(c->data_at() + c->size + (c->size & 1), file.size());
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(c->at),
               file.begin() + static_cast<std::ptrdiff_t>(end));
}

std::expected<audio::ParsedAudio, audio::ParseError> parse(const Bytes& file) {
  audio::MemorySource source(file);
  // The result has two layers: an error while reading, and an empty optional when no format was
  // recognized. The check below covers both before the format is used.
  auto format = audio::detect_audio_format(source);
  EXPECT_TRUE(format && *format);
  return audio::parse_audio(source, **format);
}

// The result may be null, when the file has no tag of that format. Copy the tag, or finish using
// it within the expression, when the parse result is a temporary.
const GenericTag* tag_of(const audio::ParsedAudio& parsed, TagFormat format) {
  return audio::find_tag(parsed, format);
}

// One pass of the writer that `format` has for `tag`, as a save runs it.
std::expected<Bytes, audio::TagError> pass(AudioFormat format, const Bytes& content,
                                           const GenericTag& tag,
                                           const audio::WriteSettings& settings = {}) {
  // Picks the writer by the tag's format among those that the container carries. The loop ends at
  // the first match, whether that writer succeeds or fails.
  for (const audio::TagPlacement& p : audio::container_for(format).carries) {
    if (p.format != tag.format) continue;
    audio::MemorySource source(content);
    auto splices = p.write(source, tag, settings);
    // The writer's own error is passed on unchanged, with no layout made.
    if (!splices) return std::unexpected(splices.error());
    // The splices say where to remove and insert in the old content. The layout is built from the
    // old size alone, and materialize then makes the new file from the old bytes, leaving content
    // as it was.
    audio::Layout layout(content.size());
    EXPECT_TRUE(layout.apply(*splices));
    return layout.materialize(content);
  }
  // Reached only when the container carries no tag of this format, which is a mistake in the test,
  // so it counts as a failure as well as an error.
  ADD_FAILURE() << "no writer";
  return std::unexpected(audio::TagError::of(audio::TagError::Kind::UnsupportedTag));
}

// Stops before the splices are applied, so a test can look at the error or see that the list is
// empty. Runs with default settings, and a format without a writer is returned as an error without
// failing the test.
std::expected<audio::Splices, audio::TagError> splices_of(AudioFormat format, const Bytes& content,
                                                          const GenericTag& tag) {
  for (const audio::TagPlacement& p : audio::container_for(format).carries) {
    if (p.format != tag.format) continue;
    audio::MemorySource source(content);
    return p.write(source, tag, {});
  }
  return std::unexpected(audio::TagError::of(audio::TagError::Kind::UnsupportedTag));
}

// The smallest tag that a writer has something to write for. A bare GenericTag with no entries is
// the opposite request: remove the tag from the file.
GenericTag titled(TagFormat format, std::string title) {
  GenericTag tag(format);
  tag.entries.push_back(TagEntry{GenericKey::TitleKey, std::move(title)});
  return tag;
}

// Whether the container size at offset 4 covers the content exactly, bar
// `trailing` bytes behind the container.
void expect_true_size(const Bytes& file, bool big_endian, std::size_t trailing = 0) {
  // Guards the next line: a shorter file would make the unsigned subtraction wrap and the read at
  // offset 4 run out of range. ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_GE(file.size(), 8u + trailing);
  EXPECT_EQ(get32(file, 4, big_endian), file.size() - 8 - trailing);
}

// ----- The walk -----

TEST(ChunkWalk, ListsTheChunksOfRealFiles) {
  const Bytes wav_file = fixture("wav/pcm16.wav");
  riff::ChunkList list = walk(wav_file, false);
  EXPECT_EQ(names(list), (std::vector<std::string>{"fmt ", "data"}));
  EXPECT_EQ(list.end, riff::WalkEnd::Complete);
  // The walk used up the file: 36 + 8 + 1600 = 1644, with no pad because the size is even.
  EXPECT_EQ(list.next, wav_file.size());
  // 12 bytes of container header, then 8 + 16 for the "fmt " chunk.
  EXPECT_EQ(list.chunks[1].at, 36u);
  EXPECT_EQ(list.chunks[1].size, 1600u);

  list = walk(fixture("aiff/text.aiff"), true);
  EXPECT_EQ(names(list), (std::vector<std::string>{"COMM", "MARK", "COMT", "NAME", "AUTH", "(c) ",
                                                   "ANNO", "ANNO", "SSND"}));
  // "AUTH" is 11 bytes: the chunk behind it starts after its pad byte.
  EXPECT_EQ(list.chunks[5].at, list.chunks[4].at + 8 + 12);

  list = walk(fixture("wav/u8-odd-info-id3.wav"), false);
  EXPECT_EQ(names(list), (std::vector<std::string>{"fmt ", "LIST", "data", "id3 "}));
  // The chunk reports its declared, odd size. The pad shows only in the position of the next
  // chunk, 802 bytes behind the start of the data.
  EXPECT_EQ(list.chunks[2].size, 801u);
  EXPECT_EQ(list.chunks[3].at, list.chunks[2].at + 8 + 802);
}

TEST(ChunkWalk, HowWalksEnd) {
  struct Case {
    const char* what;
    Made made;
    riff::WalkEnd end;
    std::size_t chunks;
    // Positive when the walk steps over a pad that is not there, negative when bytes are left that
    // it could not use.
    std::int64_t next_past_end;  // list.next minus the walk's end
  };
  Made junk = wav({{"fmt ", fmt_chunk()}});
  junk.trailing = {1, 2, 3, 4, 5};
  // The container size is 33, so the walk ends at 41. The next header would start at 36, and the
  // five bytes left are too few for it, hence -5.
  junk.size = 4 + 24 + 5;  // the five bytes inside the container
  Made past_file = wav({{"fmt ", fmt_chunk()}, {"data", Bytes(10, 0)}});
  // The file has 12 + 24 + 18 = 54 bytes, so the walk is clamped to 54 and still ends as Complete.
  past_file.size = 1000;
  Made smaller = wav({{"fmt ", fmt_chunk()}, {"data", Bytes(10, 0)}});
  // The walk ends at 8 + 28 = 36, exactly where the data chunk starts, so one chunk is listed
  // although a second is in the file.
  smaller.size = 4 + 24;  // the data chunk lies behind the container
  // Each takes just its 8-byte header. A walk has to move on by the header even when the size is
  // zero, or it would stay in place.
  std::vector<Piece> zeros(100000, Piece{"zero", {}});
  // One more than the limit: the walk stops with that last 8-byte header unread, which is the -8
  // in the table.
  std::vector<Piece> too_many(riff::kMaxChunks + 1, Piece{"zero", {}});
  // In the first case the file has 12 + 24 + 13 = 49 bytes, while the next chunk would start at
  // 50, so next lies 1 past the end and the walk still counts as complete. An overrunning chunk is
  // listed too, with next set to the end rather than to where its size points.
  const Case cases[] = {
      {"odd last chunk without its pad",
       wav({{"fmt ", fmt_chunk()}, {"data", Bytes(5, 0), {}, false}}), riff::WalkEnd::Complete, 2,
       1},
      {"odd last chunk with its pad", wav({{"fmt ", fmt_chunk()}, {"data", Bytes(5, 0)}}),
       riff::WalkEnd::Complete, 2, 0},
      {"fewer bytes than a header left", junk, riff::WalkEnd::Junk, 1, -5},
      {"chunk past the container", wav({{"fmt ", fmt_chunk()}, {"data", Bytes(10, 0), 4000}}),
       riff::WalkEnd::Overrun, 2, 0},
      {"container size past the file", past_file, riff::WalkEnd::Complete, 2, 0},
      {"container size smaller than its chunks", smaller, riff::WalkEnd::Complete, 1, 0},
      {"100,000 zero-size chunks", wav(zeros), riff::WalkEnd::Complete, 100000, 0},
      {"more chunks than a walk lists", wav(too_many), riff::WalkEnd::TooMany, riff::kMaxChunks,
       -8},
      {"no chunks at all", wav({}), riff::WalkEnd::Complete, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes file = c.made.bytes();
    const riff::ChunkList list = walk(file, false);
    const std::uint64_t end = std::min<std::uint64_t>(8 + get32(file, 4, false), file.size());
    EXPECT_EQ(list.end, c.end) << c.what;
    EXPECT_EQ(list.chunks.size(), c.chunks) << c.what;
    // Both sides are made signed first, because next may lie before the end and an unsigned
    // difference would wrap.
    EXPECT_EQ(static_cast<std::int64_t>(list.next) - static_cast<std::int64_t>(end),
              c.next_past_end)
        << c.what;
  }
  // What of an overrunning chunk lies before the end.
  const riff::ChunkList list = walk(wav({{"data", Bytes(10, 0), 4000}}).bytes(), false);
  EXPECT_TRUE(list.chunks[0].overruns());
  // The chunk declares 4000 bytes, but only its ten real ones lie before the end.
  EXPECT_EQ(list.chunks[0].available, 10u);
}

TEST(ChunkWalk, ReadsPassOverTheAudio) {
  // A WAV of 1 MiB of samples, its tags on both sides of them.
  Made made = wav({{"fmt ", fmt_chunk()},
                   {"LIST", info_data({{"INAM", text_bytes("Info")}})},
                   {"data", Bytes(1 << 20, 0x55)},
                   {"id3 ", id3_tag("Behind the audio")}});
  const Bytes file = made.bytes();
  // Copied out of a temporary list, which lives until the end of this statement. A pointer kept
  // here would dangle.
  const riff::Chunk data = *find(walk(file, false), "data");
  {
    // The header, three chunk headers, the INFO list and the tag.
    RecordingSource source(file);
    // The format is given rather than detected, so the ranges recorded are those of the parse
    // alone.
    auto parsed = audio::parse_audio(source, AudioFormat::WAV);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->tags.size(), 2u);
    EXPECT_EQ(source.bytes_read_within(data.data_at(), data.data_at() + data.size), 0u);
    // Container header 12, chunk headers 32, INFO data 16 and the tag 37 make 97 bytes. A range
    // read twice is counted twice, and the limit leaves room for some of that.
    EXPECT_LT(source.bytes_read_within(0, file.size()), 200u);
  }
  // The writers read chunk headers and the tag chunks, never the samples,
  // and no splice cuts into them.
  for (const GenericTag& tag :
       {titled(TagFormat::ID3v2, "New"), titled(TagFormat::RIFFInfo, "New")}) {
    // A new source for each tag, so that its record starts empty and the check at the end speaks
    // for one writer.
    RecordingSource source(file);
    for (const audio::TagPlacement& p : audio::container_for(AudioFormat::WAV).carries) {
      if (p.format != tag.format) continue;
      auto splices = p.write(source, tag, {});
      ASSERT_TRUE(splices.has_value());
      for (const audio::Splice& s : *splices) {
        // A splice has to end at or before the first sample or start at or after the last one. An
        // insertion removes nothing and passes when it sits exactly on either border.
        EXPECT_TRUE(s.at + s.removed <= data.data_at() || s.at >= data.data_at() + data.size);
      }
    }
    EXPECT_EQ(source.bytes_read_within(data.data_at(), data.data_at() + data.size), 0u);
  }
}

// ----- RIFF INFO -----

TEST(RiffInfo, ReadsTheListAsFfmpegWritesIt) {
  const Bytes file = fixture("wav/info.wav");
  auto parsed = parse(file);
  ASSERT_TRUE(parsed.has_value());
  const GenericTag* tag = tag_of(*parsed, TagFormat::RIFFInfo);
  ASSERT_NE(tag, nullptr);
  struct Want {
    TagKey key;
    std::string text;
  };
  // In file order, since the entries are compared by index. ICOP has no generic key here and is
  // kept under its own four letters, which lets it be written back.
  const std::vector<Want> want = {
      {GenericKey::ArtistKey, "Info Artist"},
      {GenericKey::CommentKey, "Info comment"},
      {TagKey(std::string("ICOP")), "(C) Info"},
      {GenericKey::DateKey, "2021"},
      {GenericKey::GenreKey, "Jazz"},
      {GenericKey::TitleKey, "Info Title"},
      {GenericKey::AlbumKey, "Info Album"},
      {GenericKey::TrackNoKey, "7"},
  };
  ASSERT_EQ(tag->entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(tag->entries[i].key == want[i].key) << i;
    EXPECT_EQ(*tag->entries[i].text(), want[i].text) << i;
  }
  // Written back, the list is the one ffmpeg wrote, byte for byte.
  auto rendered = audio::riff_info::render(*tag);
  ASSERT_TRUE(rendered.has_value());
  // The render gives the chunk's data, starting with "INFO" and without the 8-byte header, so the
  // header is skipped for the comparison.
  const Bytes list = chunk_bytes(file, false, "LIST");
  EXPECT_EQ(*rendered, Bytes(list.begin() + 8, list.end()));
}

TEST(RiffInfo, Texts) {
  struct Case {
    const char* what;
    Bytes data;  // behind "INFO"
    std::vector<std::pair<TagKey, std::string>> entries;
  };
  Bytes overrun = info_data({{"INAM", text_bytes("Kept")}});
  // This sub-chunk claims 200 bytes and has one. It is dropped whole, and the entry before it is
  // kept.
  overrun.insert(overrun.end(), {'I', 'A', 'R', 'T', 200, 0, 0, 0, 'x'});
  Bytes unpadded = info_data({{"INAM", text_bytes("Kept")}});
  // Three bytes of text that end right at the end of the list. A reader that insisted on the pad
  // byte would lose this last entry.
  unpadded.insert(unpadded.end(), {'I', 'C', 'M', 'T', 3, 0, 0, 0, 'o', 'd', 'd'});
  // The string "a\0b" is built with its length, since the plain constructor would stop at the NUL.
  // In the Latin-1 case the lone 0xF6 is not valid UTF-8, so the text is converted and comes out
  // as C3 B6; the same two bytes given as UTF-8 stay as they are.
  const Case cases[] = {
      {"trailing NULs dropped",
       info_data({{"INAM", {'T', 0, 0, 0}}}),
       {{GenericKey::TitleKey, "T"}}},
      {"interior NUL kept",
       info_data({{"INAM", {'a', 0, 'b', 0}}}),
       {{GenericKey::TitleKey, std::string("a\0b", 3)}}},
      {"UTF-8 kept",
       info_data({{"IART", text_bytes("Bj\xC3\xB6rk")}}),
       {{GenericKey::ArtistKey, "Bj\xC3\xB6rk"}}},
      {"not UTF-8: Latin-1",
       info_data({{"IART", {'B', 'j', 0xF6, 'r', 'k', 0}}}),
       {{GenericKey::ArtistKey, "Bj\xC3\xB6rk"}}},
      {"ITRK is the track number",
       info_data({{"ITRK", text_bytes("4")}}),
       {{GenericKey::TrackNoKey, "4"}}},
      {"names of any case",
       info_data({{"inam", text_bytes("low")}}),
       {{GenericKey::TitleKey, "low"}}},
      {"sub-chunk past the list ends it", overrun, {{GenericKey::TitleKey, "Kept"}}},
      {"odd last sub-chunk without its pad",
       unpadded,
       {{GenericKey::TitleKey, "Kept"}, {GenericKey::CommentKey, "odd"}}},
      {"empty sub-chunk", info_data({{"IKEY", {}}}), {{TagKey(std::string("IKEY")), ""}}},
      {"header cut short", {'I', 'N', 'F', 'O', 'I', 'N', 'A'}, {}},
  };
  for (const Case& c : cases) {
    // The parser takes what follows the list type, so the four bytes of "INFO" are cut off first.
    GenericTag tag = audio::riff_info::parse(std::span(c.data).subspan(4));
    ASSERT_EQ(tag.entries.size(), c.entries.size()) << c.what;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_TRUE(tag.entries[i].key == c.entries[i].first) << c.what;
      EXPECT_EQ(*tag.entries[i].text(), c.entries[i].second) << c.what;
    }
  }
}

TEST(RiffInfo, Render) {
  GenericTag tag(TagFormat::RIFFInfo);
  // No entries give no bytes at all, not a bare "INFO".
  EXPECT_TRUE(audio::riff_info::render(tag)->empty());
  tag.entries.push_back(TagEntry{GenericKey::TrackNoKey, "4"});           // written as IPRT
  tag.entries.push_back(TagEntry{TagKey(std::string("ISFT")), "Tool"});   // kept by its name
  tag.entries.push_back(TagEntry{TagKey(std::string("TOOLONG")), "no"});  // no sub-chunk name
  tag.entries.push_back(TagEntry{GenericKey::ArtistKey, Bytes{1, 2}});    // not text
  auto rendered = audio::riff_info::render(tag);
  ASSERT_TRUE(rendered.has_value());
  // The two entries that cannot be written are left out without an error, and the others keep
  // their order. The terminating NUL counts in the size: "4" takes 2 bytes, "Tool" takes 5 and
  // then a pad. The track number was read from ITRK too, but it is written under one name.
  EXPECT_EQ(*rendered, info_data({{"IPRT", {'4', 0}}, {"ISFT", {'T', 'o', 'o', 'l', 0}}}));
}

// ----- AIFF text chunks -----

GenericTag text_tag_of(const Bytes& file) {
  auto parsed = parse(file);
  EXPECT_TRUE(parsed.has_value());
  const GenericTag* tag = parsed ? tag_of(*parsed, TagFormat::AIFFText) : nullptr;
  // A file without text chunks gives an empty tag instead of null, so callers can edit or write
  // the result without a check.
  return tag ? *tag : GenericTag(TagFormat::AIFFText);
}

TEST(AiffText, ReadsEveryTextChunk) {
  const GenericTag tag = text_tag_of(fixture("aiff/text.aiff"));
  struct Want {
    TagKey key;
    std::string text;
    std::string description;
  };
  // The description "COMT" tells comments of the COMT chunk from those of ANNO chunks, which share
  // the same key. The writer needs it to put each comment back into the kind of chunk it came
  // from.
  const std::vector<Want> want = {
      {GenericKey::CommentKey, "First comment", "COMT"},
      {GenericKey::CommentKey, "Second", "COMT"},
      {GenericKey::TitleKey, "Text Title", ""},
      {GenericKey::ArtistKey, "Text Author", ""},
      {TagKey(std::string("(c) ")), "(C) 2024 Text", ""},
      {GenericKey::CommentKey, "An annotation", ""},
      {GenericKey::CommentKey, "Another one", ""},
  };
  ASSERT_EQ(tag.entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(tag.entries[i].key == want[i].key) << i;
    EXPECT_EQ(*tag.entries[i].text(), want[i].text) << i;
    EXPECT_EQ(tag.entries[i].description, want[i].description) << i;
  }
  // The time stamps and markers of the two comments.
  ASSERT_EQ(tag.opaque.size(), 1u);
  // Six bytes for each comment, in the order of the entries: a 4-byte time stamp and a 2-byte
  // marker id. The second stamp is 60 seconds later (0xBC - 0x80), with marker 2 instead of 1.
  // They are kept beside the entries because an entry has only the text.
  EXPECT_EQ(tag.opaque[0].id, "COMT");
  EXPECT_EQ(tag.opaque[0].body,
            (Bytes{0xE1, 0xB6, 0x5F, 0x80, 0, 1, 0xE1, 0xB6, 0x5F, 0xBC, 0, 2}));
}

TEST(AiffText, WritesTheChunksBackAsTheyWere) {
  const Bytes file = fixture("aiff/text.aiff");
  auto rendered = audio::aiff_text::render(text_tag_of(file));
  ASSERT_TRUE(rendered.has_value());
  const riff::ChunkList list = walk(file, true);
  // In this file the text chunks stand side by side from COMT up to SSND, so one range covers
  // them. Unlike the INFO render, this one gives whole chunks with headers and pads.
  const std::size_t from = find(list, "COMT")->at;
  const std::size_t to = find(list, "SSND")->at;
  EXPECT_EQ(*rendered, Bytes(file.begin() + static_cast<std::ptrdiff_t>(from),
                             file.begin() + static_cast<std::ptrdiff_t>(to)));
}

TEST(AiffText, CommentsThatTheChunkDoesNotHold) {
  // A count of 65535, one whole comment, and one cut short.
  Bytes comt = {0xFF, 0xFF, 0, 0, 0, 7, 0, 3,  0,   2,   'h', 'i',
                0,    0,    0, 8, 0, 4, 0, 50, 'c', 'u', 't'};
  GenericTag tag(TagFormat::AIFFText);
  // Appends to the tag and trusts the bytes over the count: reading stops at the second comment,
  // which claims 50 bytes of text and has 3.
  audio::aiff_text::read_chunk(tag, "COMT", comt);
  ASSERT_EQ(tag.entries.size(), 1u);
  EXPECT_EQ(*tag.entries[0].text(), "hi");
  audio::aiff_text::read_chunk(tag, "COMT", Bytes{0});  // no count
  // One byte cannot hold the 2-byte count, so nothing is added and the entry from the first call
  // stays.
  EXPECT_EQ(tag.entries.size(), 1u);

  // A comment of "COMT" without a stamp gets zeros; one whose text does
  // not fit a comment goes to an ANNO chunk.
  GenericTag made(TagFormat::AIFFText);
  made.entries.push_back(TagEntry{GenericKey::CommentKey, "stampless", "XXX", "COMT"});
  // The length field of a comment has 16 bits, so 65535 bytes is the most that it can say.
  made.entries.push_back(TagEntry{GenericKey::CommentKey, std::string(70000, 'x'), "XXX", "COMT"});
  auto rendered = audio::aiff_text::render(made);
  ASSERT_TRUE(rendered.has_value());
  // The chunk size 20 is 2 for the count, 4 for the stamp, 2 for the marker, 2 for the length, 9
  // for the text and 1 for the text's pad. That pad lies inside the chunk and so is counted. The
  // comment count is 1, as the long text is not among them.
  const Bytes head = {'C', 'O', 'M', 'T', 0, 0, 0, 20, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
  ASSERT_GE(rendered->size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), rendered->begin()));
  // The next chunk starts at 8 + 20 = 28.
  EXPECT_EQ(std::string(rendered->begin() + 28, rendered->begin() + 32), "ANNO");
}

// ----- The writers, pass by pass -----

TEST(Id3Chunk, MovesFromTheMiddleToTheEndOfTheContainer) {
  struct Case {
    const char* fixture;
    AudioFormat format;
    bool big_endian;
    const char* audio;
    // Bytes behind the container, which its size field must leave out before and after the write.
    std::size_t trailing;
  };
  const Case cases[] = {
      {"wav/float-id3v23-middle.wav", AudioFormat::WAV, false, "data", 128},
      {"aiff/id3-middle.aifc", AudioFormat::AIFF, true, "SSND", 36},
  };
  for (const Case& c : cases) {
    const Bytes file = fixture(c.fixture);
    const riff::ChunkList before = walk(file, c.big_endian);
    auto written = pass(c.format, file, titled(TagFormat::ID3v2, "Moved"));
    ASSERT_TRUE(written.has_value()) << c.fixture;
    const riff::ChunkList after = walk(*written, c.big_endian);
    std::vector<std::string> want = names(before);
    // The expected order is the old one with its ID3 chunk taken out and a new one put last.
    // Either case of the old name is matched, while the new name is uppercase by default.
    want.erase(std::find_if(want.begin(), want.end(),
                            [](const std::string& n) { return n == "ID3 " || n == "id3 "; }));
    want.push_back("ID3 ");
    EXPECT_EQ(names(after), want) << c.fixture;
    EXPECT_EQ(after.end, riff::WalkEnd::Complete) << c.fixture;
    expect_true_size(*written, c.big_endian, c.trailing);
    // The audio chunk and the bytes behind the container are as they were.
    EXPECT_EQ(chunk_bytes(*written, c.big_endian, c.audio),
              chunk_bytes(file, c.big_endian, c.audio));
    // Compared from the back of both files, because the new tag may have another length than the
    // old one and so shift these bytes.
    EXPECT_TRUE(std::equal(file.end() - static_cast<std::ptrdiff_t>(c.trailing), file.end(),
                           written->end() - static_cast<std::ptrdiff_t>(c.trailing)));
    auto parsed = parse(*written);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*tag_of(*parsed, TagFormat::ID3v2)->entries[0].text(), "Moved");
  }
}

TEST(Id3Chunk, NameSizeAndPad) {
  // The rendered tag is 10 + 16 + 1024 bytes: the title picks the parity.
  for (std::string title : {std::string("Odd"), std::string("Even")}) {
    for (bool upper : {true, false}) {
      for (bool big_endian : {false, true}) {
        Made made = big_endian ? aiff({{"COMM", Bytes(18, 0)}, {"SSND", Bytes(9, 1)}})
                               : wav({{"fmt ", fmt_chunk()}, {"data", Bytes(9, 1)}});
        const Bytes file = made.bytes();
        audio::WriteSettings settings;
        settings.uppercase_id3_chunk = upper;
        auto written = pass(big_endian ? AudioFormat::AIFF : AudioFormat::WAV, file,
                            titled(TagFormat::ID3v2, title), settings);
        ASSERT_TRUE(written.has_value());
        const riff::ChunkList list = walk(*written, big_endian);
        ASSERT_EQ(list.chunks.size(), 3u);
        const riff::Chunk& id3 = list.chunks[2];
        EXPECT_EQ(id3.name(), upper ? "ID3 " : "id3 ");
        // The nine audio bytes are padded, so the file ends on an even offset and the new chunk
        // can start right there.
        EXPECT_EQ(id3.at, file.size());
        // Tag header 10, frame header and encoding byte 11, the title, and 1024 bytes of padding.
        // "Odd" gives 1048 and needs no pad; "Even" gives 1049 and needs one.
        EXPECT_EQ(id3.size, 10 + 11 + title.size() + 1024);
        // The pad is in the file but not in the chunk's size. The container size, checked next,
        // does include it.
        EXPECT_EQ(written->size(), id3.data_at() + id3.size + (id3.size & 1));
        expect_true_size(*written, big_endian);
      }
    }
  }
}

TEST(Id3Chunk, EmptyTagRemovesEveryId3Chunk) {
  // Two ID3 chunks, one on each side of the audio and in different case, so that a writer which
  // cuts just the first, or just one spelling, is caught.
  const Bytes file = wav({{"fmt ", fmt_chunk()},
                          {"id3 ", id3_tag("First")},
                          {"data", Bytes(4, 0)},
                          {"ID3 ", id3_tag("Second", 1)}})
                         .bytes();
  auto cleared = pass(AudioFormat::WAV, file, GenericTag(TagFormat::ID3v2));
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(names(walk(*cleared, false)), (std::vector<std::string>{"fmt ", "data"}));
  expect_true_size(*cleared, false);
  // A save of a new tag leaves only the new one, so it is what a read finds.
  auto written = pass(AudioFormat::WAV, file, titled(TagFormat::ID3v2, "Third"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(names(walk(*written, false)), (std::vector<std::string>{"fmt ", "data", "ID3 "}));
  // Nothing to cut and nothing to write: nothing changes.
  auto untouched = splices_of(AudioFormat::WAV, *cleared, GenericTag(TagFormat::ID3v2));
  ASSERT_TRUE(untouched.has_value());
  // Success with an empty list, not an error: a caller can tell that the file needs no change, and
  // even the size field is left alone.
  EXPECT_TRUE(untouched->empty());
}

TEST(Id3Chunk, AfterAnOddLastChunkWithoutItsPad) {
  // The file ends after 49 bytes, on an odd offset. The new chunk has to start at 50, so the
  // writer must supply the pad first.
  const Bytes file = wav({{"fmt ", fmt_chunk()}, {"data", Bytes(5, 7), {}, false}}).bytes();
  auto written = pass(AudioFormat::WAV, file, titled(TagFormat::ID3v2, "Padded"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)[file.size()], 0);  // the missing pad byte
  const riff::ChunkList list = walk(*written, false);
  EXPECT_EQ(names(list), (std::vector<std::string>{"fmt ", "data", "ID3 "}));
  EXPECT_EQ(list.end, riff::WalkEnd::Complete);
  expect_true_size(*written, false);
  // The same chunk cut again leaves the pad that it was given.
  auto cleared = pass(AudioFormat::WAV, *written, GenericTag(TagFormat::ID3v2));
  ASSERT_TRUE(cleared.has_value());
  // 50 bytes: the container size now counts the pad as well, 42 where it was 41.
  EXPECT_EQ(cleared->size(), file.size() + 1);
  expect_true_size(*cleared, false);
}

TEST(Id3Chunk, JunkAtTheEndOfTheContainerStaysBehindTheNewChunk) {
  Made made = wav({{"fmt ", fmt_chunk()}, {"data", Bytes(4, 0)}});
  made.trailing = {9, 9, 9};
  // The size is 43, so the junk belongs to the container. A chunk written behind it could not be
  // reached, since a walk stops at the three bytes; it has to go in front of them.
  made.size = 4 + 24 + 12 + 3;  // three bytes of junk inside the container
  const Bytes file = made.bytes();
  auto written = pass(AudioFormat::WAV, file, titled(TagFormat::ID3v2, "Found"));
  ASSERT_TRUE(written.has_value());
  // The junk is still counted as part of the container, so no trailing bytes are allowed for.
  expect_true_size(*written, false);
  EXPECT_TRUE(std::equal(written->end() - 3, written->end(), made.trailing.begin()));
  auto parsed = parse(*written);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_NE(tag_of(*parsed, TagFormat::ID3v2), nullptr);
}

TEST(RiffWriters, FailureTexts) {
  const std::string bad_size =
      "Encountered an invalid item size, either too big or too small to be valid";
  const std::string too_large = "Attempted to read/write an abnormally large amount of data";
  Made past_file = wav({{"fmt ", fmt_chunk()}, {"data", Bytes(4, 0)}});
  past_file.size = 4000;
  Made tiny = wav({});
  // The size must at least cover the 4-byte form type.
  tiny.size = 2;
  Made not_riff = wav({{"fmt ", fmt_chunk()}});
  not_riff.id = "RIFX";
  Made not_wave = wav({{"fmt ", fmt_chunk()}});
  not_wave.type = "AVI ";
  Made aiff_past_file = aiff({{"COMM", Bytes(18, 0)}, {"SSND", Bytes(8, 0)}});
  aiff_past_file.size = 4000;
  Made not_aiff = aiff({{"COMM", Bytes(18, 0)}});
  not_aiff.type = "8SVX";
  std::vector<Piece> many(riff::kMaxChunks + 1, Piece{"zero", {}});
  struct Case {
    const char* what;
    AudioFormat format;
    TagFormat tag;
    Bytes content;
    std::string text;
  };
  // The texts are compared in full, so a change of wording in the error descriptions shows up
  // here. The AIFF text writer has a case for an overrunning chunk but none for a FORM size past
  // the file, because it accepts that; see the end of this test.
  const Case cases[] = {
      {"ID3, content shorter than the RIFF size", AudioFormat::WAV, TagFormat::ID3v2,
       past_file.bytes(), bad_size},
      {"INFO, content shorter than the RIFF size", AudioFormat::WAV, TagFormat::RIFFInfo,
       past_file.bytes(), bad_size},
      {"ID3, content shorter than the FORM size", AudioFormat::AIFF, TagFormat::ID3v2,
       aiff_past_file.bytes(), bad_size},
      {"ID3, RIFF size without room for the form type", AudioFormat::WAV, TagFormat::ID3v2,
       tiny.bytes(), bad_size},
      {"ID3, a chunk past the container", AudioFormat::WAV, TagFormat::ID3v2,
       wav({{"fmt ", fmt_chunk()}, {"data", Bytes(4, 0), 400}}).bytes(), bad_size},
      {"INFO, a chunk past the container", AudioFormat::WAV, TagFormat::RIFFInfo,
       wav({{"data", Bytes(4, 0), 400}}).bytes(), bad_size},
      {"text, a chunk past the container", AudioFormat::AIFF, TagFormat::AIFFText,
       aiff({{"SSND", Bytes(4, 0), 400}}).bytes(), bad_size},
      {"ID3, more chunks than a walk lists", AudioFormat::WAV, TagFormat::ID3v2, wav(many).bytes(),
       too_large},
      {"ID3, no RIFF chunk", AudioFormat::WAV, TagFormat::ID3v2, not_riff.bytes(),
       "Wav: WAV file doesn't contain a RIFF chunk"},
      {"INFO, no RIFF chunk", AudioFormat::WAV, TagFormat::RIFFInfo, not_riff.bytes(),
       "Wav: WAV file doesn't contain a RIFF chunk"},
      {"ID3, not WAVE", AudioFormat::WAV, TagFormat::ID3v2, not_wave.bytes(),
       "Wav: Found RIFF file, format is not WAVE"},
      {"INFO, not WAVE", AudioFormat::WAV, TagFormat::RIFFInfo, not_wave.bytes(),
       "Wav: Found RIFF file, format is not WAVE"},
      {"text, not AIFF", AudioFormat::AIFF, TagFormat::AIFFText, not_aiff.bytes(),
       "No format could be determined from the provided file"},
      {"INFO, content shorter than a header", AudioFormat::WAV, TagFormat::RIFFInfo,
       text_bytes("RIFF"), "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    // The writer has to refuse before it gives any splices, so there is nothing to apply.
    auto result = splices_of(c.format, c.content, titled(c.tag, "T"));
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(audio::describe_tag_error(result.error()), c.text) << c.what;
  }
  // The text chunks of a FORM that claims more than the file holds are
  // written, and the size is made true.
  auto written =
      pass(AudioFormat::AIFF, aiff_past_file.bytes(), titled(TagFormat::AIFFText, "Named"));
  ASSERT_TRUE(written.has_value());
  // The field said 4000 before, far more than the bytes present.
  expect_true_size(*written, true);
}

TEST(InfoList, ReplacedWhereItIsInsertedAtTheEndRemovedWhenEmpty) {
  const Bytes file = fixture("wav/info.wav");
  // Copied out of the temporary parse result, then extended, so the write holds the old eight
  // entries and one more.
  GenericTag tag = *tag_of(*parse(file), TagFormat::RIFFInfo);
  tag.entries.push_back(TagEntry{TagKey(std::string("ISFT")), "odd"});
  auto written = pass(AudioFormat::WAV, file, tag);
  ASSERT_TRUE(written.has_value());
  // The list keeps its place between the other chunks although its length has changed.
  EXPECT_EQ(names(walk(*written, false)), (std::vector<std::string>{"fmt ", "LIST", "data"}));
  EXPECT_EQ(chunk_bytes(*written, false, "data"), chunk_bytes(file, false, "data"));
  expect_true_size(*written, false);
  EXPECT_EQ(tag_of(*parse(*written), TagFormat::RIFFInfo)->entries.size(), 9u);

  auto removed = pass(AudioFormat::WAV, file, GenericTag(TagFormat::RIFFInfo));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(names(walk(*removed, false)), (std::vector<std::string>{"fmt ", "data"}));
  expect_true_size(*removed, false);

  const Bytes plain = fixture("wav/pcm16.wav");
  auto inserted = pass(AudioFormat::WAV, plain, titled(TagFormat::RIFFInfo, "New"));
  ASSERT_TRUE(inserted.has_value());
  // With no list to replace, the new one goes behind the last chunk.
  EXPECT_EQ(names(walk(*inserted, false)), (std::vector<std::string>{"fmt ", "data", "LIST"}));
  EXPECT_EQ(*tag_of(*parse(*inserted), TagFormat::RIFFInfo)->entries[0].text(), "New");

  // A LIST of another type is not the INFO list.
  const Bytes adtl = wav({{"fmt ", fmt_chunk()}, {"LIST", text_bytes("adtlnote")}}).bytes();
  auto beside = pass(AudioFormat::WAV, adtl, titled(TagFormat::RIFFInfo, "New"));
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(names(walk(*beside, false)), (std::vector<std::string>{"fmt ", "LIST", "LIST"}));
  // The lookup gives the first LIST, which is the "adtl" one. It must come through unchanged, and
  // the INFO list stands behind it as a second chunk of the same name.
  EXPECT_EQ(chunk_bytes(*beside, false, "LIST"), chunk_bytes(adtl, false, "LIST"));
}

TEST(AiffTextWriter, TakesThePlaceOfTheEarliestTextChunk) {
  const Bytes file = fixture("aiff/id3-middle.aifc");
  GenericTag tag = text_tag_of(file);
  auto written = pass(AudioFormat::AIFF, file, tag);
  ASSERT_TRUE(written.has_value());
  // NAME and ANNO end up together where the earliest text chunk was, right after FVER, and the
  // other chunks keep their order around them.
  EXPECT_EQ(names(walk(*written, true)),
            (std::vector<std::string>{"FVER", "NAME", "ANNO", "COMM", "ID3 ", "SSND"}));
  EXPECT_EQ(get32(*written, 4, true), get32(file, 4, true));  // the same chunks, moved
  EXPECT_EQ(chunk_bytes(*written, true, "SSND"), chunk_bytes(file, true, "SSND"));

  auto removed = pass(AudioFormat::AIFF, file, GenericTag(TagFormat::AIFFText));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(names(walk(*removed, true)),
            (std::vector<std::string>{"FVER", "COMM", "ID3 ", "SSND"}));

  const Bytes plain = fixture("aiff/id3v24.aiff");  // sox's COMT only
  auto named = pass(AudioFormat::AIFF, plain, titled(TagFormat::AIFFText, "Named"));
  ASSERT_TRUE(named.has_value());
  // The writer replaces the whole set of text chunks, not just the kinds that the new tag has.
  // This tag holds a title and no comment, so COMT goes and NAME stands in its place.
  EXPECT_EQ(names(walk(*named, true)), (std::vector<std::string>{"NAME", "COMM", "SSND", "ID3 "}));
  expect_true_size(*named, true);
}

// ----- Whole saves -----

struct Fixture {
  const char* path;
  bool big_endian;
  const char* audio;
  std::size_t trailing;
};

constexpr Fixture kFixtureFiles[] = {
    {"wav/pcm16.wav", false, "data", 0},
    {"wav/info.wav", false, "data", 0},
    {"wav/extensible-id3v24.wav", false, "data", 0},
    {"wav/float-id3v23-middle.wav", false, "data", 128},
    {"wav/u8-odd-info-id3.wav", false, "data", 0},
    {"aiff/sox.aiff", true, "SSND", 0},
    {"aiff/text.aiff", true, "SSND", 0},
    {"aiff/id3v24.aiff", true, "SSND", 0},
    {"aiff/id3-middle.aifc", true, "SSND", 36},
};

// The other tags of a file (INFO list, text chunks), which every save
// writes back.
std::vector<std::pair<TagKey, std::string>> other_entries(const Bytes& file) {
  // Flattened to keys and texts in file order, so that a plain == shows a lost, changed or
  // reordered entry. The entries must hold text. A file that does not parse gives an empty list.
  std::vector<std::pair<TagKey, std::string>> out;
  auto parsed = parse(file);
  if (!parsed) return out;
  for (const GenericTag& tag : parsed->tags) {
    if (tag.format == TagFormat::ID3v2) continue;
    for (const TagEntry& e : tag.entries) out.emplace_back(e.key, *e.text());
  }
  return out;
}

TEST(RiffSave, WriteClearAndCoverOverTheFixtures) {
  tags::AudioTags record;
  record.title = "Saved Title";
  record.artists = std::vector<std::string>{"One", "Two"};
  record.album = "Saved Album";
  record.year = 2001;
  record.track = tags::Position{5, 9};
  for (const Fixture& f : kFixtureFiles) {
    const Bytes file = fixture(f.path);
    // Taken before the first write, so both the write and the clear are measured against the
    // untouched file.
    const auto others = other_entries(file);
    auto written = tags::write_tags_into_bytes(file, record);
    ASSERT_TRUE(written.has_value()) << f.path << ": " << written.error();
    auto back = tags::read_tags_from_bytes(*written);
    ASSERT_TRUE(back.has_value()) << f.path;
    EXPECT_EQ(back->title, record.title) << f.path;
    EXPECT_EQ(back->artists, record.artists) << f.path;
    EXPECT_EQ(back->track, record.track) << f.path;
    EXPECT_EQ(chunk_bytes(*written, f.big_endian, f.audio),
              chunk_bytes(file, f.big_endian, f.audio))
        << f.path;
    expect_true_size(*written, f.big_endian, f.trailing);
    // The ID3 chunk ends up last even in the fixtures that had it in the middle or had none.
    EXPECT_EQ(walk(*written, f.big_endian).chunks.back().name(), "ID3 ") << f.path;
    EXPECT_EQ(other_entries(*written), others) << f.path;

    auto cleared = tags::clear_tags_in_bytes(*written);
    ASSERT_TRUE(cleared.has_value()) << f.path;
    // The loop binds to a member of the returned list, which keeps the whole temporary alive until
    // the loop is done.
    for (const riff::Chunk& c : walk(*cleared, f.big_endian).chunks)
      EXPECT_FALSE(riff::is_id3_chunk(c)) << f.path;
    // The INFO list of wav/info.wav still holds a title at this point, so the empty result shows
    // that a read does not fall back on the other tags.
    EXPECT_EQ(tags::read_tags_from_bytes(*cleared)->title, std::nullopt) << f.path;
    EXPECT_EQ(other_entries(*cleared), others) << f.path;
    expect_true_size(*cleared, f.big_endian, f.trailing);

    const Bytes cover = fixture("pictures/png-8x8.png");
    // The cover goes into the cleared file, so the save has to create a new tag to hold it.
    auto covered = tags::write_cover_into_bytes(*cleared, cover);
    ASSERT_TRUE(covered.has_value()) << f.path;
    EXPECT_EQ(*tags::read_cover_from_bytes(*covered), cover) << f.path;
  }
}

class RiffFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    // Tests within one process share the name, and TearDown removes the directory between them.
    dir_ = std::filesystem::temp_directory_path() / ("riff_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string store(const std::string& name, const Bytes& bytes) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A path that cannot be opened gives an empty vector, which then fails the comparison with the
  // expected bytes.
  static Bytes load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::path dir_;
};

TEST_F(RiffFiles, AFailedSaveLeavesTheFileAsItWas) {
  // A RIFF size that claims more than the file holds: readable, not writable.
  Bytes file = fixture("wav/extensible-id3v24.wav");
  // The header keeps its old size, which now claims 100 bytes more than there are.
  file.resize(file.size() - 100);
  const std::string path = store("cut.wav", file);
  auto read = tags::read_tags_from_path(path);
  ASSERT_TRUE(read.has_value());
  tags::AudioTags record;
  record.title = "Never";
  // The cause is the same for both calls, but the write and the clear put different words in front
  // of it, and callers see the whole text.
  EXPECT_EQ(tags::write_tags_at_path(path, record).error(),
            "Failed to write audio to buffer: Encountered an invalid item size, either too big or "
            "too small to be "
            "valid");
  EXPECT_EQ(tags::clear_tags_at_path(path).error(),
            "Failed to write audio file: Encountered an invalid item size, either too big or too "
            "small to be valid");
  // Checked after both failures, so neither may have cut or partly rewritten the file.
  EXPECT_EQ(load(path), file);
}

TEST_F(RiffFiles, PathSavesMatchTheBytesForm) {
  for (const Fixture& f : kFixtureFiles) {
    const Bytes file = fixture(f.path);
    // Only the last part of the name is used, because the "wav" and "aiff" folders do not exist
    // below the test's directory.
    const std::string path = store(std::filesystem::path(f.path).filename().string(), file);
    tags::AudioTags record;
    record.comment = "Through the path";
    ASSERT_TRUE(tags::write_tags_at_path(path, record).has_value()) << f.path;
    // Both forms start from the same bytes and must give the same file, down to the padding of the
    // tag.
    EXPECT_EQ(load(path), *tags::write_tags_into_bytes(file, record)) << f.path;
  }
}

// ----- Damaged input -----

TEST(RiffRead, DamagedInputGivesWhatIsReadable) {
  Bytes bad_header = id3_tag("x");
  // Offset 3 is the major version, right behind the letters "ID3".
  bad_header[3] = 9;  // no such version
  Bytes past_chunk = id3_tag("Cut short", 64);
  // The tag is 10 + 20 + 64 = 94 bytes and keeps 54. Its header still says 84, but the frame ends
  // at byte 30, so just padding is lost and the title can be read.
  past_chunk.resize(past_chunk.size() - 40);  // the tag claims more than the chunk holds
  std::vector<Piece> zeros(100000, Piece{"\0\0\0\0", {}});
  zeros.push_back(Piece{"id3 ", id3_tag("After the zeros")});
  Made container_past_file = wav({{"fmt ", fmt_chunk()}, {"id3 ", id3_tag("Container")}});
  // The opposite of a cut chunk: the chunks are whole, and only the container's claim is too
  // large.
  container_past_file.size = 100000;
  Bytes list_overrun = info_data({{"INAM", text_bytes("Listed")}});
  // Claims 65535 bytes and has none, so the list ends there with the title already read.
  list_overrun.insert(list_overrun.end(), {'I', 'A', 'R', 'T', 0xFF, 0xFF, 0, 0});
  struct Case {
    const char* what;
    Bytes file;
    std::optional<std::string> title;  // of the ID3v2 tag
    std::optional<std::string> other;  // the first text of the INFO or text tag
  };
  // Each case parses without an error; damage costs just the part it touches. A bad ID3 tag does
  // not hide the INFO list behind it, and a chunk that declares 5000 bytes is read as far as its
  // data goes.
  const Case cases[] = {
      {"ID3 chunk without a valid tag",
       wav({{"id3 ", bad_header}, {"LIST", info_data({{"INAM", text_bytes("I")}})}}).bytes(),
       std::nullopt, "I"},
      {"ID3 chunk shorter than its tag", wav({{"fmt ", fmt_chunk()}, {"id3 ", past_chunk}}).bytes(),
       "Cut short", std::nullopt},
      {"ID3 chunk past the container",
       wav({{"fmt ", fmt_chunk()}, {"id3 ", id3_tag("Past"), 5000}}).bytes(), "Past", std::nullopt},
      {"ID3 chunk too short for a header", wav({{"id3 ", {'I', 'D', '3'}}}).bytes(), std::nullopt,
       std::nullopt},
      {"100,000 zero-size chunks, then the tag", wav(zeros).bytes(), "After the zeros",
       std::nullopt},
      {"container size past the file", container_past_file.bytes(), "Container", std::nullopt},
      {"LIST whose sub-chunk overruns it", wav({{"LIST", list_overrun}}).bytes(), std::nullopt,
       "Listed"},
      {"odd chunk at the end without its pad",
       wav({{"LIST", info_data({{"INAM", text_bytes("odd")}})}, {"data", Bytes(3, 1), {}, false}})
           .bytes(),
       std::nullopt, "odd"},
      {"COMT count 65535 in a short chunk",
       aiff({{"COMT", {0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2, 'o', 'k'}}}).bytes(), std::nullopt,
       "ok"},
      {"AIFF text chunk past the container", aiff({{"NAME", text_bytes("Name"), 90}}).bytes(),
       std::nullopt, "Name"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.file);
    ASSERT_TRUE(parsed.has_value()) << c.what;
    const GenericTag* id3 = tag_of(*parsed, TagFormat::ID3v2);
    std::optional<std::string> title;
    // A missing tag and a tag without entries both count as no title, and the check keeps
    // entries[0] from being read in an empty vector.
    if (id3 != nullptr && !id3->entries.empty()) title = *id3->entries[0].text();
    EXPECT_EQ(title, c.title) << c.what;
    std::optional<std::string> other;
    for (const GenericTag& t : parsed->tags) {
      // A later tag would overwrite an earlier one, so a case should have at most one tag with
      // entries besides ID3v2.
      if (t.format != TagFormat::ID3v2 && !t.entries.empty()) other = *t.entries[0].text();
    }
    EXPECT_EQ(other, c.other) << c.what;
  }
}

}  // namespace
