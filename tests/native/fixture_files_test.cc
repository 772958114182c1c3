// Reads the committed fixtures (real encoder output, tagged by mutagen; see
// tests/fixtures/make.sh) through the path and the bytes forms of the read
// core, and checks the record against what the tagger wrote. The hostile
// inputs under damaged/ must give the read failure or a sane record, never
// a crash, a hang or an oversized allocation (run this under the sanitizer
// build to make the last two visible).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "audio/byte_source.h"
#include "util/audio_tags.h"
#include "util/tag_cores.h"

namespace {

using tags::ApiAudioImageType;
using tags::AudioTags;
using tags::Image;
using tags::Position;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

const std::string kFixtures = FIXTURES_DIR;
constexpr const char* kReadFailure = "Failed to read audio file";

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes picture(const std::string& name) { return file_bytes(kFixtures + "/pictures/" + name); }

Image image(const std::string& file, ApiAudioImageType type, std::string mime,
            std::optional<std::string> desc) {
  return Image{picture(file), type, std::move(mime), std::move(desc)};
}

// A readable account of a record, so a mismatch shows which field differs.
// Picture bytes are summarised by length and an FNV-1a hash.
std::string describe(const AudioTags& t) {
  std::ostringstream out;
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    out << name << "=" << (v ? "\"" + *v + "\"" : std::string("absent")) << "\n";
  };
  auto list = [&](const char* name, const std::optional<Strings>& v) {
    out << name << "=";
    if (!v) {
      out << "absent\n";
      return;
    }
    out << "[";
    for (const auto& s : *v) out << "\"" << s << "\",";
    out << "]\n";
  };
  auto number = [&](const std::optional<std::uint32_t>& v) {
    if (v) out << *v; else out << "-";
  };
  auto position = [&](const char* name, const std::optional<Position>& p) {
    out << name << "=";
    if (!p) {
      out << "absent\n";
      return;
    }
    number(p->no);
    out << "/";
    number(p->of);
    out << "\n";
  };
  auto picture_text = [&](const Image& i) {
    std::uint64_t hash = 14695981039346656037ull;
    for (auto b : i.data) hash = (hash ^ b) * 1099511628211ull;
    out << "{" << tags::image_type_name(i.pic_type) << " " << i.mime_type.value_or("<no mime>")
        << " \"" << i.description.value_or("<no description>") << "\" " << i.data.size()
        << " bytes #" << std::hex << hash << std::dec << "}";
  };
  text("title", t.title);
  list("artists", t.artists);
  text("album", t.album);
  out << "year=";
  number(t.year);
  out << "\n";
  text("genre", t.genre);
  position("track", t.track);
  list("albumArtists", t.album_artists);
  text("comment", t.comment);
  position("disc", t.disc);
  out << "image=";
  if (t.image) picture_text(*t.image); else out << "absent";
  out << "\nallImages=";
  if (t.all_images) {
    for (const auto& i : *t.all_images) picture_text(i);
  } else {
    out << "absent";
  }
  out << "\n";
  return out.str();
}

std::string describe(const tags::Result<AudioTags>& r) {
  return r ? describe(*r) : "failure: " + r.error();
}

// ----- Well-formed fixtures -----

struct FixtureCase {
  std::string file;  // under tests/fixtures
  AudioTags expected;
};

std::vector<FixtureCase> fixture_cases() {
  const Image front_a = image("png-32x32.png", ApiAudioImageType::CoverFront, "image/png", "front A");
  const Image v22_cover = image("png-8x8.png", ApiAudioImageType::CoverFront, "image/png", "cover");
  const Image aac_cover = image("png-8x8.png", ApiAudioImageType::CoverFront, "image/png", "cover");
  return {
      {"mpeg/id3v23.mp3",
       {.title = "Id3v23 Title",
        .artists = Strings{"Artist A", "Artist B", "Artist C"},
        .album = "Album v2.3 \u00fc",
        .year = 2019,
        .genre = "Rock",
        .track = Position{3, 12},
        .album_artists = Strings{"Album Artist"},
        .comment = "First comment",
        .disc = Position{1, 2}}},
      {"mpeg/id3v24.mp3",
       {.title = "\u00dcn\u00efc\u00f6d\u00e9 Title \u2713 \U0001f3b5",
        .artists = Strings{"Artist One", "Artist Two", "Art\u00edst Three"},
        .album = "Album v2.4",
        .year = 2023,
        .genre = "Electronic",
        .track = Position{7, std::nullopt},
        .album_artists = Strings{"Album Artist One", "Album Artist Two"},
        .comment = "Kommentar \u00e4\u00f6\u00fc",
        .disc = Position{2, 3}}},
      {"mpeg/id3v24-utf16.mp3",
       {.title = "\u65e5\u672c\u8a9e\u306e\u30bf\u30a4\u30c8\u30eb \U0001f3b5",
        .artists = Strings{"\u041c\u0430\u0440\u0438\u044f", "\u0418\u0432\u0430\u043d"},
        .album = "\u0410\u043b\u044c\u0431\u043e\u043c UTF-16BE",
        .year = 2001,
        .genre = "Remix",
        .track = Position{5, 9},
        .album_artists = Strings{"\u00d6l\u00e7\u00fc Ensemble"},
        .comment = "\u30b3\u30e1\u30f3\u30c8"}},
      {"mpeg/id3v22.mp3",
       {.title = "Id3v22 Title",
        .artists = Strings{"Old A", "Old B"},
        .album = "Album v2.2",
        .year = 1998,
        .genre = "Jazz",
        .track = Position{4, 10},
        .album_artists = Strings{"Old Album Artist"},
        .comment = "v2.2 comment",
        .disc = Position{1, 1},
        .image = v22_cover,
        .all_images = std::vector<Image>{v22_cover}}},
      // The primary tag of MPEG is ID3v2: the other tags are never read.
      {"mpeg/id3v1-only.mp3", {}},
      {"mpeg/ape-only.mp3", {}},
      {"mpeg/no-tags.mp3", {}},
      {"mpeg/id3v2-ape-id3v1.mp3",
       {.title = "Primary Title",
        .artists = Strings{"Primary A", "Primary B"},
        .album = "Primary Album",
        .year = 2011,
        .genre = "Jazz",
        .track = Position{1, 4},
        .album_artists = Strings{},
        .comment = "primary comment"}},
      // A tag is there, so the two lists are present, and empty: TPE1 alone
      // never names the artists.
      {"mpeg/id3v24-unmapped-only.mp3", {.artists = Strings{}, .album_artists = Strings{}}},
      // In the file: back, other, front A, front B, artist. An ID3v2 picture
      // always stores a description; an empty one reads as none.
      {"mpeg/pictures.mp3",
       {.title = "Pictures",
        .artists = Strings{},
        .album_artists = Strings{},
        .image = front_a,
        .all_images = std::vector<Image>{
            front_a,
            image("jpeg-16x16.jpg", ApiAudioImageType::CoverFront, "image/jpeg", "front B"),
            image("png-8x8.png", ApiAudioImageType::CoverBack, "image/png", "back"),
            image("webp-8x8.webp", ApiAudioImageType::Other, "image/webp", std::nullopt),
            image("gif-8x8.gif", ApiAudioImageType::Artist, "image/gif", "artist"),
        }}},
      {"aac/id3v24.aac",
       {.title = "AAC Title",
        .artists = Strings{"AAC Artist"},
        .album = "AAC Album",
        .year = 2020,
        .genre = "Pop",
        .track = Position{1, 5},
        .album_artists = Strings{"AAC Album Artist"},
        .comment = "aac comment",
        .image = aac_cover,
        .all_images = std::vector<Image>{aac_cover}}},
      {"aac/id3v1.aac", {}},
      {"aac/no-tags.aac", {}},
  };
}

std::string case_name(const std::string& file) {
  std::string name;
  for (char c : file) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// gtest prints a parameter that it cannot print as raw bytes; the file name
// says all.
void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.file; }

class FixtureFilesRead : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureFilesRead, PathGivesTheTaggedRecord) {
  const auto& c = GetParam();
  auto read = tags::read_tags_from_path(kFixtures + "/" + c.file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(describe(*read), describe(c.expected));
  EXPECT_TRUE(*read == c.expected);
}

TEST_P(FixtureFilesRead, BytesAgreeWithPath) {
  const auto& c = GetParam();
  auto from_path = tags::read_tags_from_path(kFixtures + "/" + c.file);
  auto from_bytes = tags::read_tags_from_bytes(file_bytes(kFixtures + "/" + c.file));
  EXPECT_EQ(describe(from_bytes), describe(from_path));
  EXPECT_TRUE(from_bytes == from_path);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureFilesRead, ::testing::ValuesIn(fixture_cases()),
                         [](const auto& info) { return case_name(info.param.file); });

// ----- Hostile inputs -----

std::vector<std::string> damaged_files() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures + "/damaged")) {
    if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every text and picture of a record read from an input of n bytes comes
// from those bytes; no decoding turns a byte into more than three bytes of
// UTF-8 and a genre number into more than a genre name's length.
void expect_bounded_by(const AudioTags& t, std::size_t n) {
  const std::size_t text_bound = 3 * n + 64;
  for (const auto* s : {&t.title, &t.album, &t.genre, &t.comment}) {
    if (*s) {
      EXPECT_LE((*s)->size(), text_bound);
    }
  }
  for (const auto* list : {&t.artists, &t.album_artists}) {
    if (!*list) continue;
    EXPECT_LE((*list)->size(), n + 1);
    for (const auto& s : **list) EXPECT_LE(s.size(), text_bound);
  }
  if (t.image) {
    EXPECT_LE(t.image->data.size(), n);
  }
  if (t.all_images) {
    EXPECT_FALSE(t.all_images->empty()) << "an empty picture list reads as absent";
    for (const auto& i : *t.all_images) EXPECT_LE(i.data.size(), n);
  }
}

class FixtureFilesDamaged : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureFilesDamaged, FailsCleanlyOrGivesABoundedRecord) {
  const std::string path = kFixtures + "/damaged/" + GetParam();
  const Bytes bytes = file_bytes(path);
  auto from_path = tags::read_tags_from_path(path);
  auto from_bytes = tags::read_tags_from_bytes(bytes);
  if (!from_path) {
    EXPECT_EQ(from_path.error(), kReadFailure);
  } else {
    expect_bounded_by(*from_path, bytes.size());
  }
  EXPECT_EQ(describe(from_bytes), describe(from_path));
}

INSTANTIATE_TEST_SUITE_P(Damaged, FixtureFilesDamaged, ::testing::ValuesIn(damaged_files()),
                         [](const auto& info) { return case_name(info.param); });

// Inputs whose outcome the detection alone decides: nothing recognisable at
// the start, or a leading ID3v2 tag after which (as far as its header says)
// no audio comes.
TEST(FixtureFilesDamagedOutcome, UnrecognisedInputsFailToRead) {
  for (const char* name : {"empty.mp3", "garbage-no-sync.bin", "id3v2-truncated.mp3",
                           "id3v2-size-beyond-end.mp3", "id3v2-huge-size.mp3",
                           "id3v2-tag-only.mp3", "id3v2-then-junk.mp3"}) {
    const std::string path = kFixtures + "/damaged/" + name;
    auto from_path = tags::read_tags_from_path(path);
    auto from_bytes = tags::read_tags_from_bytes(file_bytes(path));
    EXPECT_EQ(describe(from_path), std::string("failure: ") + kReadFailure) << name;
    EXPECT_EQ(describe(from_bytes), std::string("failure: ") + kReadFailure) << name;
  }
}

// A picture larger than the allocation limit, declared honestly and really
// there: the read either fails or leaves that picture out, and never hands
// back more than the limit in one piece.
TEST(FixtureFilesDamagedOutcome, PictureAboveTheAllocationLimitIsRefused) {
  const Bytes audio = file_bytes(kFixtures + "/mpeg/no-tags.mp3");
  const std::string head = std::string("\x03image/png\0\x03", 12) + std::string("big", 4);
  const std::uint64_t payload = head.size() + audio::kAllocationLimit + 1;
  auto synchsafe = [](std::uint64_t v) {
    return Bytes{static_cast<std::uint8_t>((v >> 21) & 0x7F), static_cast<std::uint8_t>((v >> 14) & 0x7F),
                 static_cast<std::uint8_t>((v >> 7) & 0x7F), static_cast<std::uint8_t>(v & 0x7F)};
  };
  Bytes file = {'I', 'D', '3', 4, 0, 0};
  for (auto b : synchsafe(10 + payload)) file.push_back(b);
  file.insert(file.end(), {'A', 'P', 'I', 'C'});
  for (auto b : synchsafe(payload)) file.push_back(b);
  file.insert(file.end(), {0, 0});
  file.insert(file.end(), head.begin(), head.end());
  file.resize(file.size() + audio::kAllocationLimit + 1, 0x42);
  file.insert(file.end(), audio.begin(), audio.end());

  auto read = tags::read_tags_from_bytes(std::move(file));
  if (!read) {
    EXPECT_EQ(read.error(), kReadFailure);
    return;
  }
  EXPECT_FALSE(read->image.has_value());
  if (read->all_images) {
    for (const auto& i : *read->all_images) EXPECT_LE(i.data.size(), audio::kAllocationLimit);
  }
}

}  // namespace
