// The 16 MiB allocation limit, measured: this test binary's operator new
// records the largest single request that the watching thread makes, and
// each test reads hostile input under watch. Sizes that a file declares are
// not the only way past the limit: a text decoded into UTF-8 may grow, so
// the tests feed the readers texts whose decoded form would pass it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "audio/byte_source.h"
#include "util/tag_cores.h"

#include "sample_audio.h"

namespace {

thread_local bool t_watching = false;
thread_local std::size_t t_largest = 0;

}  // namespace

namespace {

void* watched_allocation(std::size_t size) noexcept {
  if (t_watching) t_largest = std::max(t_largest, size);
  return std::malloc(size == 0 ? 1 : size);
}

void* watched_allocation_or_throw(std::size_t size) {
  if (void* p = watched_allocation(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every replaceable form but the aligned ones (which keep their own pair),
// exported so that the allocations the standard library makes inside its
// shared object come here as well and every new meets its own delete.
#define AUDIOTAGS_EXPORTED __attribute__((visibility("default")))
AUDIOTAGS_EXPORTED void* operator new(std::size_t size) { return watched_allocation_or_throw(size); }
AUDIOTAGS_EXPORTED void* operator new[](std::size_t size) { return watched_allocation_or_throw(size); }
AUDIOTAGS_EXPORTED void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return watched_allocation(size);
}
AUDIOTAGS_EXPORTED void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return watched_allocation(size);
}
// The replacements above take their memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
AUDIOTAGS_EXPORTED void operator delete(void* p) noexcept { std::free(p); }
AUDIOTAGS_EXPORTED void operator delete[](void* p) noexcept { std::free(p); }
AUDIOTAGS_EXPORTED void operator delete(void* p, std::size_t) noexcept { std::free(p); }
AUDIOTAGS_EXPORTED void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
AUDIOTAGS_EXPORTED void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
AUDIOTAGS_EXPORTED void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#undef AUDIOTAGS_EXPORTED

namespace {

using Bytes = std::vector<std::uint8_t>;

// The largest single allocation that `work` makes on this thread.
template <typename Work>
std::size_t largest_allocation(Work&& work) {
  t_largest = 0;
  t_watching = true;
  work();
  t_watching = false;
  return t_largest;
}

Bytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using sample_audio::mpeg_frames;

void put_synchsafe(Bytes& out, std::uint64_t v) {
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0x7F));
}

// An ID3v2.4 tag of one frame with `body`, in front of a few MPEG frames.
Bytes mpeg_with_frame(std::string_view id, const Bytes& body) {
  Bytes file = {'I', 'D', '3', 4, 0, 0};
  put_synchsafe(file, 10 + body.size());
  file.insert(file.end(), id.begin(), id.end());
  put_synchsafe(file, body.size());
  file.insert(file.end(), {0, 0});
  file.insert(file.end(), body.begin(), body.end());
  Bytes audio = mpeg_frames();
  file.insert(file.end(), audio.begin(), audio.end());
  return file;
}

// A frame body of the encoding byte and `fill` up to the largest frame that
// a tag within the limit can hold.
Bytes text_body(std::uint8_t encoding, std::initializer_list<std::uint8_t> prefix,
                std::uint8_t fill) {
  Bytes body = {encoding};
  body.insert(body.end(), prefix.begin(), prefix.end());
  body.resize(audio::kAllocationLimit - 20, fill);
  return body;
}

TEST(AllocationLimitDecodedText, GrowingTextsArePassedOverWithinTheLimit) {
  struct Case {
    const char* what;
    std::string_view id;
    Bytes body;
  };
  const Case cases[] = {
      // Every byte above 0x7F takes two bytes in UTF-8.
      {"ISO-8859-1 title", "TIT2", text_body(0, {}, 0xE9)},
      // Every byte that starts no sequence becomes U+FFFD, three bytes.
      {"malformed UTF-8 title", "TIT2", text_body(3, {}, 0xFF)},
      // A code unit of U+0800 or above takes three bytes.
      {"UTF-16 title", "TIT2", text_body(1, {0xFF, 0xFE}, 0x30)},
      {"ISO-8859-1 genre", "TCON", text_body(0, {}, 0xE9)},
      {"ISO-8859-1 track", "TRCK", text_body(0, {}, 0xE9)},
      {"ISO-8859-1 comment", "COMM", text_body(0, {'e', 'n', 'g', 0}, 0xE9)},
      {"ISO-8859-1 lyrics", "USLT", text_body(0, {'e', 'n', 'g', 0}, 0xE9)},
      {"ISO-8859-1 user text", "TXXX", text_body(0, {'M', 'O', 'O', 'D', 'Y', 0}, 0xE9)},
      {"ISO-8859-1 picture description", "APIC", text_body(0, {'i', 'm', 'a', 'g', 'e', '/', 'p', 'n', 'g', 0, 3}, 0xE9)},
      {"ISO-8859-1 link", "WOAR", text_body(0, {}, 0xE9)},
  };
  for (const Case& c : cases) {
    Bytes file = mpeg_with_frame(c.id, c.body);
    std::expected<tags::AudioTags, std::string> record;
    const std::size_t largest =
        largest_allocation([&] { record = tags::read_tags_from_bytes(std::move(file)); });
    EXPECT_LE(largest, audio::kAllocationLimit) << c.what;
    ASSERT_TRUE(record.has_value()) << c.what << ": " << record.error();
    EXPECT_FALSE(record->title.has_value()) << c.what;
    EXPECT_FALSE(record->genre.has_value()) << c.what;
    EXPECT_FALSE(record->track.has_value()) << c.what;
    EXPECT_FALSE(record->comment.has_value()) << c.what;
    EXPECT_FALSE(record->all_images.has_value()) << c.what;
  }
}

TEST(AllocationLimitDecodedText, TextThatFitsAfterDecodingIsRead) {
  Bytes body = {0};
  body.resize(audio::kAllocationLimit / 2 - 16, 0xE9);
  const std::size_t chars = body.size() - 1;
  Bytes file = mpeg_with_frame("TIT2", body);
  std::expected<tags::AudioTags, std::string> record;
  const std::size_t largest =
      largest_allocation([&] { record = tags::read_tags_from_bytes(std::move(file)); });
  EXPECT_LE(largest, audio::kAllocationLimit);
  ASSERT_TRUE(record.has_value()) << record.error();
  ASSERT_TRUE(record->title.has_value());
  EXPECT_EQ(record->title->size(), 2 * chars);
  EXPECT_EQ(record->title->substr(0, 2), "\xC3\xA9");
}

// An APE text item of invalid UTF-8 as large as a tag within the limit can
// hold: repaired, it would be three times that.
TEST(AllocationLimitDecodedText, ApeItemsThatWouldGrowArePassedOver) {
  auto put32 = [](Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::string key = "Title";
  const std::size_t value_size = audio::kAllocationLimit - 64;
  const std::uint32_t tag_size = static_cast<std::uint32_t>(8 + key.size() + 1 + value_size + 32);
  Bytes file = mpeg_frames();
  put32(file, static_cast<std::uint32_t>(value_size));
  put32(file, 0);  // a text item
  file.insert(file.end(), key.begin(), key.end());
  file.push_back(0);
  file.resize(file.size() + value_size, 0xFF);
  const std::string marker = "APETAGEX";
  file.insert(file.end(), marker.begin(), marker.end());
  put32(file, 2000);
  put32(file, tag_size);
  put32(file, 1);
  put32(file, 0x80000000u);
  file.resize(file.size() + 8, 0);

  std::expected<tags::AudioTags, std::string> record;
  const std::size_t largest =
      largest_allocation([&] { record = tags::read_tags_from_bytes(std::move(file)); });
  EXPECT_LE(largest, audio::kAllocationLimit);
  EXPECT_TRUE(record.has_value());
}

// An ID3v2.4 tag of two 9 MiB front covers: above the limit as a whole,
// each frame within it.
Bytes mpeg_with_two_large_pictures(std::uint8_t major, std::uint8_t flags) {
  Bytes frames;
  for (std::uint8_t fill : {0xAA, 0xBB}) {
    Bytes body = {3};  // UTF-8
    const std::string mime = "image/png";
    body.insert(body.end(), mime.begin(), mime.end());
    body.insert(body.end(), {0, 3, 0});  // NUL, front cover, empty description
    body.resize(body.size() + 9 * 1024 * 1024, fill);
    const std::string id = "APIC";
    frames.insert(frames.end(), id.begin(), id.end());
    if (major == 4) {
      put_synchsafe(frames, body.size());
    } else {
      for (int shift = 24; shift >= 0; shift -= 8) frames.push_back(static_cast<std::uint8_t>(body.size() >> shift));
    }
    frames.insert(frames.end(), {0, 0});
    frames.insert(frames.end(), body.begin(), body.end());
  }
  Bytes file = {'I', 'D', '3', major, 0, flags};
  put_synchsafe(file, frames.size());
  file.insert(file.end(), frames.begin(), frames.end());
  Bytes audio = mpeg_frames();
  file.insert(file.end(), audio.begin(), audio.end());
  return file;
}

TEST(AllocationLimitLargeTag, FramesOfATagAboveTheLimitAreReadOneByOne) {
  for (std::uint8_t major : {3, 4}) {
    Bytes file = mpeg_with_two_large_pictures(major, 0);
    ASSERT_GT(file.size(), audio::kAllocationLimit);
    std::expected<tags::AudioTags, std::string> record;
    Bytes input = file;  // copied before the watch: the caller's own copy
    const std::size_t largest =
        largest_allocation([&] { record = tags::read_tags_from_bytes(std::move(input)); });
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_LE(largest, audio::kAllocationLimit);
    ASSERT_TRUE(record->all_images.has_value());
    ASSERT_EQ(record->all_images->size(), 2u);
    EXPECT_EQ(record->all_images->at(1).data.size(), 9u * 1024 * 1024);
    EXPECT_EQ(record->all_images->at(1).data.front(), 0xBB);

    // Such a file can be changed too, and keeps its pictures.
    tags::AudioTags title;
    title.title = "big";
    auto written = tags::write_tags_into_bytes(file, title);
    ASSERT_TRUE(written.has_value()) << written.error();
    auto back = tags::read_tags_from_bytes(*written);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->title, "big");
    ASSERT_TRUE(back->all_images.has_value());
    EXPECT_EQ(back->all_images->size(), 2u);
  }
}

TEST(AllocationLimitLargeTag, UnsynchronisedOlderTagAboveTheLimitCannotBeRead) {
  // Before 2.4 the frames of an unsynchronised tag cannot be found without
  // undoing the whole body.
  Bytes file = mpeg_with_two_large_pictures(3, 0x80);
  auto record = tags::read_tags_from_bytes(std::move(file));
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error(), "Failed to read audio file");
}

// Every committed hostile input, read in both forms.
TEST(AllocationLimitFixtures, HostileInputsStayWithinTheLimit) {
  const std::filesystem::path dir = std::filesystem::path(FIXTURES_DIR) / "damaged";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++files;
    Bytes bytes = file_bytes(entry.path());
    const std::string path = entry.path().string();
    const std::size_t from_bytes =
        largest_allocation([&] { (void)tags::read_tags_from_bytes(std::move(bytes)); });
    const std::size_t from_path = largest_allocation([&] { (void)tags::read_tags_from_path(path); });
    EXPECT_LE(from_bytes, audio::kAllocationLimit) << path;
    EXPECT_LE(from_path, audio::kAllocationLimit) << path;
  }
  EXPECT_GT(files, 0);
}

// A WAV or AIFF container around `chunks` (name, data), sizes in its byte
// order; each chunk padded to an even length.
Bytes chunk_container(bool big_endian, std::vector<std::pair<std::string, Bytes>> chunks) {
  auto put32 = [&](Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (big_endian ? 8 * (3 - i) : 8 * i)));
  };
  Bytes body = big_endian ? Bytes{'A', 'I', 'F', 'F'} : Bytes{'W', 'A', 'V', 'E'};
  for (auto& [name, data] : chunks) {
    body.insert(body.end(), name.begin(), name.end());
    put32(body, data.size());
    body.insert(body.end(), data.begin(), data.end());
    if (data.size() & 1) body.push_back(0);
  }
  Bytes out = big_endian ? Bytes{'F', 'O', 'R', 'M'} : Bytes{'R', 'I', 'F', 'F'};
  put32(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(AllocationLimitChunks, TagChunksStayWithinTheLimit) {
  // The large ID3v2 tag above, as the ID3 chunk of a WAV and of an AIFF.
  Bytes tag = mpeg_with_two_large_pictures(4, 0);
  tag.resize(tag.size() - mpeg_frames().size());
  // A Latin-1 text that fills the limit: twice that as UTF-8.
  Bytes latin1(audio::kAllocationLimit - 64, 0xE9);
  Bytes info = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M'};
  for (int i = 0; i < 4; ++i) info.push_back(static_cast<std::uint8_t>(latin1.size() >> (8 * i)));
  info.insert(info.end(), latin1.begin(), latin1.end());
  // A million empty sub-chunks: each would cost an entry far larger than its 8 bytes.
  Bytes empties = {'I', 'N', 'F', 'O'};
  empties.resize(4 + 8 * 1000000, 0);
  struct Case {
    const char* what;
    Bytes file;
    bool has_pictures;
  };
  const Case cases[] = {
      {"WAV ID3 chunk above the limit", chunk_container(false, {{"id3 ", tag}}), true},
      {"AIFF ID3 chunk above the limit", chunk_container(true, {{"ID3 ", tag}}), true},
      {"INFO text that grows past the limit", chunk_container(false, {{"LIST", info}}), false},
      {"INFO list of a million sub-chunks", chunk_container(false, {{"LIST", empties}}), false},
      {"ANNO text that grows past the limit", chunk_container(true, {{"ANNO", latin1}}), false},
  };
  for (const Case& c : cases) {
    std::expected<tags::AudioTags, std::string> record;
    Bytes input = c.file;
    const std::size_t largest =
        largest_allocation([&] { record = tags::read_tags_from_bytes(std::move(input)); });
    EXPECT_LE(largest, audio::kAllocationLimit) << c.what;
    ASSERT_TRUE(record.has_value()) << c.what << ": " << record.error();
    EXPECT_EQ(record->all_images.has_value(), c.has_pictures) << c.what;
    // And such a file can be changed.
    tags::AudioTags title;
    title.title = "saved";
    auto written = tags::write_tags_into_bytes(c.file, title);
    ASSERT_TRUE(written.has_value()) << c.what << ": " << written.error();
    EXPECT_EQ(tags::read_tags_from_bytes(std::move(*written))->title, "saved") << c.what;
  }
}

}  // namespace
