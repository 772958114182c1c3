// MP4: the item list read from the fixtures that mutagen tagged, the codec
// of its items, and the writer's layouts on files made in code: free room
// reused, atoms created, sizes and chunk offsets brought up to date, and
// every damaged input refused without harm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>

#include "audio/byte_source.h"
#include "audio/containers/mp4_atoms.h"
#include "audio/engine.h"
#include "audio/tags/mp4_ilst.h"
#include "mp4_builder.h"
#include "util/tag_cores.h"

namespace {

using audio::GenericKey;
using audio::GenericTag;
using audio::TagFormat;
using mp4_builder::atom;
using mp4_builder::be32;
using mp4_builder::Bytes;
using mp4_builder::cat;
using mp4_builder::data;
using mp4_builder::text;
using tags::ApiAudioImageType;

// FIXTURES_DIR is a macro that the build must define as a string literal. The closing slash lets
// tests append a bare file name.
const std::string kFixtures = std::string(FIXTURES_DIR) + "/mp4/";

// A path that cannot be opened gives empty bytes and no error, so a missing fixture shows up
// later, as a failed parse or comparison.
Bytes load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ----- Looking into files with the atom reader -----

struct Tree {
  // The top-level atoms in file order. Their children are not read here, not even those of the
  // "moov" entry.
  std::vector<audio::mp4::Atom> top;
  // A copy of the "moov" entry, and the one atom whose children tree_of fills in. Lookups below
  // the top level have to start here.
  audio::mp4::Atom moov;
};

// Reads the top level, then the children of "moov". A file whose top level is refused makes
// value() throw, which ends the calling test. The tree describes positions in `file`, so body_of
// must be given the same bytes.
Tree tree_of(const Bytes& file) {
  audio::MemorySource source(file);
  Tree t;
  t.top = audio::mp4::read_top_level(source, false).value();
  // If a file had two "moov" atoms, the later one would replace the earlier.
  for (const auto& a : t.top) {
    if (a.is("moov")) t.moov = a;
  }
  // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns one. After a failure the caller goes on with whatever children were read.
  EXPECT_TRUE(audio::mp4::read_children(source, t.moov).has_value());
  return t;
}

// Goes down one level per name. The root's own type is not compared, and an empty path gives the
// root back. The result points into the tree under `root`, so the Tree must outlive it; a missing
// step gives nullptr.
const audio::mp4::Atom* find_path(const audio::mp4::Atom& root, std::initializer_list<std::string_view> path) {
  const audio::mp4::Atom* at = &root;
  for (std::string_view name : path) {
    at = at->child(name);
    if (!at) return nullptr;
  }
  return at;
}

// Leaves out the atom's header, so the result can be compared with the body that was handed to the
// builder's atom().
Bytes body_of(const Bytes& file, const audio::mp4::Atom& a) {
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(a.body_at()),
               file.begin() + static_cast<std::ptrdiff_t>(a.end()));
}

// Walks the tree depth first and collects the entries of the "stco" and "co64" tables in file
// order, widened to 64 bits, so that tests compare both kinds in the same way.
std::vector<std::uint64_t> chunk_offsets(const Bytes& file) {
  std::vector<std::uint64_t> out;
  Tree t = tree_of(file);
  // A lambda cannot name itself, so it receives itself as `self`. The written return type is
  // needed: the recursive call would otherwise use a type that is not deduced yet.
  auto visit = [&](auto&& self, const audio::mp4::Atom& a) -> void {
    for (const auto& c : a.children) {
      if (c.is("stco") || c.is("co64")) {
        Bytes body = body_of(file, c);
        // The outer value() throws if the table is refused, the inner one if the atom holds no
        // table, so a test cannot go on with offsets left out unnoticed.
        auto table = audio::mp4::offset_table(c.type, body, body.size()).value().value();
        for (std::uint64_t i = 0; i < table.count; ++i) {
          // Entry i starts at first + i * stride. With the 8 bytes of flags and count that the
          // builder's stco() writes first, the third 32-bit entry is at 8 + 2 * 4 = 16.
          auto field = std::span(body).subspan(table.first + i * table.stride, table.width);
          out.push_back(table.width == 4 ? audio::load_be32(field) : audio::load_be64(field));
        }
      }
      // The builder puts its table four levels below "moov", in trak/mdia/minf/stbl, so the walk
      // has to go on into the children of every atom.
      self(self, c);
    }
  };
  visit(visit, t.moov);
  return out;
}

// A file without the list gives an empty MP4 tag, so a caller cannot tell a missing list from an
// empty one. A list that fails to parse throws.
GenericTag ilst_tag(const Bytes& file) {
  Tree t = tree_of(file);
  const auto* ilst = find_path(t.moov, {"udta", "meta", "ilst"});
  if (!ilst) return GenericTag(TagFormat::MP4ItemList);
  return audio::mp4_ilst::parse(body_of(file, *ilst)).value();
}

// With no MIME type given the field stays unset, as the last field of the image does.
tags::Image image(const Bytes& bytes, ApiAudioImageType type, std::optional<std::string> mime = std::nullopt) {
  return tags::Image{bytes, type, std::move(mime), std::nullopt};
}

// Pictures lie beside the "mp4" directory and not in it, so the path does not start from
// kFixtures.
Bytes picture(const std::string& name) { return load(std::string(FIXTURES_DIR) + "/pictures/" + name); }

// ----- The fixtures, as mutagen tagged them -----

struct FixtureCase {
  // A name under kFixtures. It also becomes the test's name once its punctuation is removed.
  const char* file;
  // The one expected value that differs between the fixtures; the others are written out in the
  // test body.
  const char* genre;
};

// gtest finds this overload by the argument's type and uses it in failure messages. Without it, it
// would print the struct as raw bytes.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

class Mp4Fixtures : public ::testing::TestWithParam<FixtureCase> {};

// The same expectations hold for each layout: moov first or last, 64-bit sizes, a "co64" table and
// the QuickTime form of "meta". A failure for one file alone therefore points at how that layout
// is walked, not at the item codec.
TEST_P(Mp4Fixtures, ReadsTheItemList) {
  auto record = tags::read_tags_from_path(kFixtures + GetParam().file);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->title, "Sine Tone");
  EXPECT_EQ(record->artists, (std::vector<std::string>{"Artist One", "Artist Two"}));
  EXPECT_EQ(record->album, "Fixture Album");
  EXPECT_EQ(record->year, 2021u);
  EXPECT_EQ(record->genre, GetParam().genre);
  EXPECT_EQ(record->track, (tags::Position{3, 12}));
  EXPECT_EQ(record->album_artists, (std::vector<std::string>{"Album Artist One", "Album Artist Two"}));
  EXPECT_EQ(record->comment, "A comment");
  EXPECT_EQ(record->disc, (tags::Position{1, 2}));
  // The first "covr" picture is the front cover; the second is Other.
  ASSERT_TRUE(record->all_images.has_value());
  // ASSERT, since the lines below index both elements and would read past the end of a shorter
  // list.
  ASSERT_EQ(record->all_images->size(), 2u);
  EXPECT_EQ((*record->all_images)[0].pic_type, ApiAudioImageType::CoverFront);
  EXPECT_EQ((*record->all_images)[0].mime_type, "image/jpeg");
  EXPECT_EQ((*record->all_images)[0].data, picture("jpeg-16x16.jpg"));
  EXPECT_EQ((*record->all_images)[1].pic_type, ApiAudioImageType::Other);
  EXPECT_EQ((*record->all_images)[1].mime_type, "image/png");
  EXPECT_EQ((*record->all_images)[1].data, picture("png-8x8.png"));
  ASSERT_TRUE(record->image.has_value());
  EXPECT_EQ(record->image->data, picture("jpeg-16x16.jpg"));
  // The cover reader has a call of its own and must choose the same picture as `image` in the full
  // record.
  EXPECT_EQ(tags::read_cover_from_path(kFixtures + GetParam().file).value(), picture("jpeg-16x16.jpg"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, Mp4Fixtures,
    ::testing::Values(FixtureCase{"aac-faststart.m4a", "Rock"},  // from "gnre" 18
                      FixtureCase{"aac-moov-last.m4a", "Electronic"},
                      FixtureCase{"alac-faststart.m4a", "Jazz"}, FixtureCase{"alac-moov-last.m4a", "Jazz"},
                      FixtureCase{"aac-quicktime-meta.m4a", "Electronic"},
                      FixtureCase{"aac-64bit-sizes-faststart.m4a", "Rock"},
                      FixtureCase{"aac-co64-faststart.m4a", "Rock"}),
    [](const auto& info) {
      std::string name = info.param.file;
      // gtest allows only letters, digits and underscores in these names, so "aac-faststart.m4a"
      // becomes "aacfaststartm4a". The names must stay different after this. The cast matters
      // because isalnum is undefined for a negative char.
      std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
      return name;
    });

TEST(Mp4Read, FilesWithoutAnItemList) {
  // ffmpeg's empty list is a tag without entries; no udta is no tag.
  auto empty = tags::read_tags_from_path(kFixtures + "aac-untagged-faststart.m4a").value();
  // Here the optional holds an empty list, while for the file without a tag below it holds
  // nothing. That difference is how a caller tells an empty tag from none.
  EXPECT_EQ(empty.artists, std::vector<std::string>{});
  EXPECT_FALSE(empty.title);
  auto none = tags::read_tags_from_path(kFixtures + "aac-no-udta-faststart.m4a").value();
  EXPECT_FALSE(none.artists);
  // A missing cover is a successful result with no picture: value() would throw if the reader
  // reported an error.
  EXPECT_EQ(tags::read_cover_from_path(kFixtures + "aac-no-udta-faststart.m4a").value(), std::nullopt);
}

// ----- The item codec -----

GenericTag parse_items(const Bytes& items) { return audio::mp4_ilst::parse(items).value(); }

// Gathers the values of one key in entry order. Entries of that key that hold no text are left
// out, so a missing value shows up as a shorter list.
std::vector<std::string> texts_of(const GenericTag& tag, GenericKey key) {
  std::vector<std::string> out;
  for (const auto& e : tag.entries) {
    if (e.key.is(key) && e.text()) out.push_back(*e.text());
  }
  return out;
}

struct DataCase {
  // Used unchanged as the gtest name, so it may hold only letters, digits and underscores and must
  // differ from the other cases.
  std::string name;
  // The type code in the header of the "data" atom, which decides how the value's bytes are read.
  std::uint32_t type;
  // The bytes behind the eight of type code and zero word that the builder's data() writes.
  Bytes value;
  std::optional<std::string> text;  // nullopt: the item is kept whole
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class Mp4DataTypes : public ::testing::TestWithParam<DataCase> {};

// Checks that an item ends up in exactly one place: as a text entry with nothing kept aside, or
// kept whole with no entry. Landing in both would write it twice on a save, and landing in neither
// would lose it.
TEST_P(Mp4DataTypes, TextItemValues) {
  const DataCase& c = GetParam();
  const Bytes item = atom("\xA9nam", data(c.type, c.value));
  GenericTag tag = parse_items(item);
  if (c.text) {
    EXPECT_EQ(texts_of(tag, GenericKey::TitleKey), std::vector<std::string>{*c.text});
    EXPECT_TRUE(tag.opaque.empty());
  } else {
    EXPECT_TRUE(tag.entries.empty());
    ASSERT_EQ(tag.opaque.size(), 1u);
    EXPECT_EQ(tag.opaque[0].id, "\xA9nam");
    // A kept body starts behind the item's own header, so what is compared is the complete "data"
    // atom with its type code.
    EXPECT_EQ(tag.opaque[0].body, data(c.type, c.value));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, Mp4DataTypes,
    ::testing::Values(DataCase{"Utf8", 1, text("T\xC3\xADtulo"), "T\xC3\xADtulo"},
                      DataCase{"Utf16", 2, Bytes{0, 'H', 0, 'i', 0x26, 0x6B}, "Hi\xE2\x99\xAB"},
                      DataCase{"ImplicitIsUtf8", 0, text("plain"), "plain"},
                      DataCase{"SignedByte", 21, Bytes{0xFF}, "-1"},
                      DataCase{"SignedShort", 21, Bytes{0x80, 0x00}, "-32768"},
                      DataCase{"SignedLong", 21, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, "-2"},
                      DataCase{"UnsignedWord", 22, Bytes{0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
                      DataCase{"IntegerOfOddWidth", 22, Bytes{1, 2, 3, 4, 5}, std::nullopt},
                      DataCase{"JpegInATextItem", 13, Bytes{0xFF, 0xD8, 0xFF}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(Mp4Items, SeveralDataAtomsGiveSeveralValuesInOrder) {
  // The literal is split after \xA9 because "A" is a hex digit and would be taken into the escape.
  // "\xA9nam" needs no split, since "n" is not one.
  GenericTag tag = parse_items(cat({atom("\xA9" "ART", cat({data(1, text("A")), data(1, text("B"))})),
                                    atom("\xA9" "ART", data(1, text("C")))}));
  EXPECT_EQ(texts_of(tag, GenericKey::ArtistKey), (std::vector<std::string>{"A", "B", "C"}));
  // Written back, values of one key share one item, in their order.
  Bytes rendered = audio::mp4_ilst::render(tag).value();
  // The input had two "ART" items with two values and one. The output has a single item with three
  // "data" atoms, so the grouping of the input is not kept, but the order is.
  EXPECT_EQ(rendered, atom("\xA9" "ART", cat({data(1, text("A")), data(1, text("B")), data(1, text("C"))})));
}

// Both parts have to match: the right name under "org.example" is not taken, and neither is
// "ARTIST" under the iTunes mean.
TEST(Mp4Items, FreeformArtistsMatchesMeanAndNameIgnoringCase) {
  GenericTag tag = parse_items(cat({
      mp4_builder::freeform("COM.apple.itunes", "artists", data(1, text("One"))),
      mp4_builder::freeform("com.apple.iTunes", "ARTISTS", cat({data(1, text("Two")), data(1, text("Three"))})),
      mp4_builder::freeform("org.example", "ARTISTS", data(1, text("not ours"))),
      mp4_builder::freeform("com.apple.iTunes", "ARTIST", data(1, text("nor this"))),
  }));
  EXPECT_EQ(texts_of(tag, GenericKey::ArtistsKey), (std::vector<std::string>{"One", "Two", "Three"}));
  // The two items that did not match are kept to be written back. ASSERT guards the index below.
  ASSERT_EQ(tag.opaque.size(), 2u);
  EXPECT_EQ(tag.opaque[0].id, "----");
  // ArtistsKey is written under the iTunes mean with the name in capitals.
  GenericTag artists(TagFormat::MP4ItemList);
  // The comma is part of the value: the expected item has one "data" atom with "X, Y" and not two.
  artists.entries.push_back({GenericKey::ArtistsKey, std::string("X, Y")});
  EXPECT_EQ(audio::mp4_ilst::render(artists).value(),
            mp4_builder::freeform("com.apple.iTunes", "ARTISTS", data(1, text("X, Y"))));
}

TEST(Mp4Items, NumberPairs) {
  // Lays out a number and a total as 16-bit big-endian fields behind two zero bytes: pair(3, 12,
  // true) gives 00 00 00 03 00 0C 00 00. Without `trailing` the last two bytes are missing, which
  // is the form expected for "disk".
  auto pair = [](std::uint16_t no, std::uint16_t of, bool trailing) {
    Bytes v = {0, 0, static_cast<std::uint8_t>(no >> 8), static_cast<std::uint8_t>(no),
               static_cast<std::uint8_t>(of >> 8), static_cast<std::uint8_t>(of)};
    if (trailing) v.insert(v.end(), {0, 0});
    return v;
  };
  // Zero means "not given" in either half. 0 of 12 yields a total without a number, and 2 of 0 a
  // number without a total.
  GenericTag tag = parse_items(cat({atom("trkn", data(0, pair(0, 12, true))), atom("disk", data(0, pair(2, 0, false)))}));
  EXPECT_EQ(texts_of(tag, GenericKey::TrackNoKey), std::vector<std::string>{});
  EXPECT_EQ(texts_of(tag, GenericKey::TrackOfKey), std::vector<std::string>{"12"});
  EXPECT_EQ(texts_of(tag, GenericKey::DiscNoKey), std::vector<std::string>{"2"});
  EXPECT_EQ(texts_of(tag, GenericKey::DiscOfKey), std::vector<std::string>{});

  GenericTag record(TagFormat::MP4ItemList);
  // The total comes before the number, with a disc entry between them, to show that the halves of
  // a pair are brought together into one atom whatever their order. The disc total is not given
  // and is written as 0.
  record.entries.push_back({GenericKey::TrackOfKey, std::string("12")});
  record.entries.push_back({GenericKey::DiscNoKey, std::string("2")});
  record.entries.push_back({GenericKey::TrackNoKey, std::string("3")});
  EXPECT_EQ(audio::mp4_ilst::render(record).value(),
            cat({atom("trkn", data(0, pair(3, 12, true))), atom("disk", data(0, pair(2, 0, false)))}));

  // 65536 is 0x10000, one more than a 16-bit field holds. Cut to 16 bits it would be stored as 0,
  // which reads back as no total, so the whole render fails instead.
  record.entries.push_back({GenericKey::DiscOfKey, std::string("65536")});
  EXPECT_EQ(audio::describe_tag_error(audio::mp4_ilst::render(record).error()),
            "Mp4: Track and disc numbers and totals above 65535 cannot be stored");
}

TEST(Mp4Items, GenreNumbers) {
  // "gnre" counts from one, while the ID3v1 genre list counts from zero and has "Rock" at 17;
  // hence 18 here.
  const Bytes rock = atom("gnre", data(0, Bytes{0, 18}));
  const Bytes unknown = atom("gnre", data(0, Bytes{0, 250}));
  GenericTag tag = parse_items(cat({rock, unknown}));
  EXPECT_EQ(texts_of(tag, GenericKey::GenreKey), std::vector<std::string>{"Rock"});
  // A number without a name is kept as it was...
  ASSERT_EQ(tag.opaque.size(), 1u);
  GenericTag kept(TagFormat::MP4ItemList);
  // Only the kept item is carried over, so the render below shows it without the "Rock" entry that
  // was parsed beside it.
  kept.opaque = tag.opaque;
  EXPECT_EQ(audio::mp4_ilst::render(kept).value(), unknown);
  // ...until a genre is written, which goes into "©gen" and replaces it.
  audio::put_text_entry(tag, GenericKey::GenreKey, "Jazz");
  // Both old genres are gone: "Jazz" has taken the place of the "Rock" entry, and the kept "gnre"
  // is left out, so the file does not end up with two genres that disagree.
  EXPECT_EQ(audio::mp4_ilst::render(tag).value(), atom("\xA9gen", data(1, text("Jazz"))));
}

TEST(Mp4Items, CoverPictures) {
  const Bytes png = picture("png-8x8.png");
  // The first four values are not real pictures, which shows that types 13, 14, 12 and 27 are
  // believed without a look at the bytes. With type 0 the bytes decide: the real PNG is
  // recognised, while "unknown" stays without a format.
  GenericTag tag = parse_items(cat({
      atom("covr", cat({data(13, text("jpeg")), data(14, text("png")), data(12, text("gif"))})),
      atom("covr", cat({data(27, text("bmp")), data(0, png), data(0, text("unknown"))})),
  }));
  ASSERT_EQ(tag.pictures.size(), 6u);
  using Kind = audio::PictureMime::Kind;
  const std::vector<std::optional<Kind>> kinds = {Kind::JPEG, Kind::PNG, Kind::GIF, Kind::BMP, Kind::PNG, std::nullopt};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The count runs over the whole list and does not start again with each "covr": picture 3 is
    // the first of the second item and still gets the role Other.
    EXPECT_EQ(tag.pictures[i].role, i == 0 ? audio::kRoleFrontCover : audio::kRoleOther) << i;
    EXPECT_EQ(tag.pictures[i].mime ? std::optional(tag.pictures[i].mime->kind) : std::nullopt, kinds[i]) << i;
  }
  EXPECT_EQ(tag.pictures[4].data, png);
}

TEST(Mp4Items, PictureFormatsThatCannotBeWritten) {
  using Kind = audio::PictureMime::Kind;
  // Three ways to have no type code for the picture: a known kind that the list does not take, a
  // kind given as a MIME string, and no kind at all.
  for (std::optional<audio::PictureMime> mime :
       {std::optional(audio::PictureMime{Kind::TIFF, {}}), std::optional(audio::PictureMime{Kind::Other, "image/webp"}),
        std::optional<audio::PictureMime>{}}) {
    GenericTag tag(TagFormat::MP4ItemList);
    tag.pictures.push_back(audio::TagPicture{audio::kRoleFrontCover, mime, std::nullopt, {1, 2, 3}});
    EXPECT_EQ(audio::describe_tag_error(audio::mp4_ilst::render(tag).error()),
              "Mp4: Attempted to write an unsupported picture format");
  }
  GenericTag tag(TagFormat::MP4ItemList);
  // The item has room for a type code and the bytes, so neither the role nor the description
  // reaches the output. The save succeeds without them.
  tag.pictures.push_back(audio::TagPicture{audio::kRoleOther, audio::PictureMime{Kind::PNG, {}}, "ignored", {7}});
  EXPECT_EQ(audio::mp4_ilst::render(tag).value(), atom("covr", data(14, Bytes{7})));
}

TEST(Mp4Items, DamageFailsTheList) {
  // In each case a size or length disagrees with the bytes present. "item past the list" claims 40
  // bytes of a 25-byte list; "data past its item" claims 30 where the 24-byte item has 16 left
  // behind its header; "data shorter than its header" has 4 bytes where the type and the zero word
  // need 8.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"atom size under 8", cat({be32(4), text("\xA9nam")})},
      {"item past the list", cat({be32(40), text("\xA9nam"), data(1, text("x"))})},
      {"data past its item", cat({be32(8 + 16), text("\xA9nam"), be32(30), text("data"), be32(1), be32(0)})},
      {"data shorter than its header", atom("\xA9nam", cat({be32(12), text("data"), be32(1)}))},
      {"trkn of 3 bytes", atom("trkn", data(0, Bytes{0, 0, 3}))},
      {"mean past the item", atom("----", cat({be32(100), text("mean"), be32(0)}))},
      {"name shorter than its flags", atom("----", cat({mp4_builder::full("mean", text("m")), atom("name", {})}))},
  };
  for (const auto& [why, items] : cases) {
    // One damaged item refuses the whole list. Were it skipped, a later save would write the list
    // back without it.
    EXPECT_FALSE(audio::mp4_ilst::parse(items).has_value()) << why;
  }
}

TEST(Mp4Items, AnUnmappedItemIsKeptWithoutALookInside) {
  // Not a list of atoms, which is no damage of the list.
  const Bytes odd = atom("xid ", text("raw bytes, no atoms"));
  GenericTag tag = parse_items(odd);
  ASSERT_EQ(tag.opaque.size(), 1u);
  EXPECT_EQ(audio::mp4_ilst::render(tag).value(), odd);
}

TEST(Mp4Items, UnmappedItemsComeBackByteForByte) {
  const Bytes file = load(kFixtures + "aac-faststart.m4a");
  GenericTag tag = ilst_tag(file);
  std::vector<std::string> kept;
  for (const auto& o : tag.opaque) kept.push_back(o.id);
  // The order is checked as well as the set, and the three "----" items stay separate.
  EXPECT_EQ(kept, (std::vector<std::string>{"\xA9wrt", "cpil", "tmpo", "----", "----", "----", "\xA9lyr"}));
  // The list rendered from the parse holds every kept item's atom as the
  // file had it.
  Tree t = tree_of(file);
  const Bytes old_list = body_of(file, *find_path(t.moov, {"udta", "meta", "ilst"}));
  const Bytes new_list = audio::mp4_ilst::render(tag).value();
  for (const auto& o : tag.opaque) {
    // The kept body has no header, so the atom is built again from its id, with a 32-bit size,
    // before it is looked for.
    const Bytes item = atom(o.id, o.body);
    // A search that finds nothing returns an empty range at the end of the list, so a begin that
    // differs from the end means the item was found.
    EXPECT_NE(std::ranges::search(old_list, item).begin(), old_list.end()) << o.id;
    EXPECT_NE(std::ranges::search(new_list, item).begin(), new_list.end()) << o.id;
  }
  // Rendering settles after one pass: parsing the new list and rendering it again gives the same
  // bytes, so repeated saves do not keep changing the list.
  EXPECT_EQ(audio::mp4_ilst::render(audio::mp4_ilst::parse(new_list).value()).value(), new_list);
}

// ----- The writer -----

tags::AudioTags title_record(std::string title) {
  tags::AudioTags record;
  record.title = std::move(title);
  return record;
}

// Every chunk still starts at bytes of its own after a save.
void expect_chunks_kept(const mp4_builder::File& before, const Bytes& after) {
  const auto offsets = chunk_offsets(after);
  // ASSERT returns from this helper and not from the test that called it. It keeps the loop from
  // indexing past chunk_at.
  ASSERT_EQ(offsets.size(), before.chunk_at.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // Both default chunks of the builder are 16 bytes long and have different text, so an offset
    // that points at the wrong chunk is noticed. The check comes first because the comparison
    // below reads 16 bytes from the offset.
    ASSERT_LE(offsets[i] + 16, after.size());
    EXPECT_TRUE(std::equal(after.begin() + offsets[i], after.begin() + offsets[i] + 16,
                           before.bytes.begin() + before.chunk_at[i]))
        << "chunk " << i;
  }
}

struct LayoutCase {
  std::string name;
  // Placed behind the track inside "moov". Empty means that the moov holds nothing but the track.
  Bytes moov_tail;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Mp4Layouts : public ::testing::TestWithParam<std::tuple<LayoutCase, bool>> {};

// Starts from each state of the udta/meta/ilst path, with the moov on either side of the audio.
// With the moov first, its growth pushes the chunks back and the offsets must follow; with the
// moov last, the chunks stay put and so must the offsets.
TEST_P(Mp4Layouts, WriteThenClearKeepsEveryChunkWhereItsOffsetSays) {
  const auto& [layout, moov_first] = GetParam();
  const auto file = mp4_builder::file(layout.moov_tail, moov_first);
  auto written = tags::write_tags_into_bytes(file.bytes, title_record("A title"));
  ASSERT_TRUE(written.has_value()) << written.error();
  expect_chunks_kept(file, *written);
  EXPECT_EQ(tags::read_tags_from_bytes(*written).value().title, "A title");
  Tree t = tree_of(*written);
  const auto* hdlr = find_path(t.moov, {"udta", "meta", "hdlr"});
  // The handler has to be there even for layouts that began without a "meta", so the writer must
  // create it along with the list.
  ASSERT_NE(hdlr, nullptr);
  // The handler type follows four bytes of version and flags and four zero bytes, hence position
  // 8. The length of 4 leaves out "appl" behind it.
  EXPECT_EQ(audio::as_chars(body_of(*written, *hdlr)).substr(8, 4), "mdir");
  // The last atom must end exactly at the end of the file. A size that was not updated after the
  // insertion would leave a gap or run past it.
  EXPECT_EQ(t.top.back().end(), written->size());

  auto cleared = tags::clear_tags_in_bytes(*written);
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  expect_chunks_kept(file, *cleared);
  // Clearing takes out the "ilst" atom itself and does not leave an empty one, which would read
  // back as a tag without entries.
  EXPECT_EQ(find_path(tree_of(*cleared).moov, {"udta", "meta", "ilst"}), nullptr);
  EXPECT_FALSE(tags::read_tags_from_bytes(*cleared).value().artists);
}

INSTANTIATE_TEST_SUITE_P(
    Missing, Mp4Layouts,
    ::testing::Combine(
        ::testing::Values(LayoutCase{"NoUdta", {}},
                          LayoutCase{"UdtaWithoutMeta", atom("udta", atom("\xA9" "day", text("old")))},
                          // QuickTime lets a list end in a 32-bit zero.
                          LayoutCase{"UdtaEndingInZero", atom("udta", be32(0))},
                          LayoutCase{"MetaWithoutIlst", atom("udta", mp4_builder::full("meta", mp4_builder::hdlr_mdir()))},
                          LayoutCase{"QuickTimeMeta", atom("udta", atom("meta", cat({mp4_builder::hdlr_mdir(), atom("ilst", {})})))},
                          LayoutCase{"EmptyIlst", mp4_builder::udta_with_items({})}),
        ::testing::Bool()),
    [](const auto& info) {
      // Joins both parameters into one name, such as "NoUdtaMoovFirst", since each layout runs
      // twice and gtest needs the names to differ.
      return std::get<0>(info.param).name + (std::get<1>(info.param) ? "MoovFirst" : "MoovLast");
    });

TEST(Mp4Writer, ALongerListMovesTheChunksAndShorterOnesFitTheFreeRoom) {
  // The moov comes first, so a change of its size moves the audio. The title grows from 3 to 300
  // bytes, 297 more, with no free atom in the file to take them.
  const auto file = mp4_builder::file(mp4_builder::udta_with_items(atom("\xA9nam", data(1, text("old")))), true);
  auto longer = tags::write_tags_into_bytes(file.bytes, title_record(std::string(300, 'L'))).value();
  expect_chunks_kept(file, longer);
  const std::uint64_t grown = longer.size();
  // The grown room ends in padding, which a shorter list then fills: the
  // file keeps its size and no chunk moves.
  const auto before = chunk_offsets(longer);
  auto shorter = tags::write_tags_into_bytes(longer, title_record("short")).value();
  EXPECT_EQ(shorter.size(), grown);
  EXPECT_EQ(chunk_offsets(shorter), before);
  expect_chunks_kept(file, shorter);
  Tree t = tree_of(shorter);
  const auto& meta = *find_path(t.moov, {"udta", "meta"});
  // The padding is the last child of "meta", behind the list and inside the same parent, so the
  // sizes of meta, udta and moov can stay as they are when the list shrinks.
  EXPECT_EQ(meta.children.back().type, audio::mp4::fourcc("free"));
  EXPECT_EQ(tags::read_tags_from_bytes(shorter).value().title, "short");
}

TEST(Mp4Writer, SizesOfEveryWidthAreBroughtUpToDate) {
  // moov, udta and meta with 64-bit sizes, a moov of size 0 (to the end)
  // and a co64 table.
  const Bytes udta = mp4_builder::atom64(
      "udta", mp4_builder::atom64("meta", cat({be32(0), mp4_builder::hdlr_mdir(), atom("ilst", {})})));
  for (bool to_end : {false, true}) {
    // The moov has to be last here, because a size of 0 stands for "up to the end of the file" and
    // would swallow an mdat behind it.
    auto file = mp4_builder::file(udta, /*moov_first=*/false, /*wide=*/true);
    if (to_end) {
      Tree t = tree_of(file.bytes);
      // Overwrites the 32-bit size field in place. No byte moves, so the chunk positions noted by
      // the builder still hold.
      audio::store_be32(std::span(file.bytes).subspan(t.moov.at, 4), 0);
    }
    auto written = tags::write_tags_into_bytes(file.bytes, title_record("Wide")).value();
    Tree t = tree_of(written);
    // The form of the size is kept: a moov that ran to the end still does after the save, and one
    // with a plain size still has one.
    EXPECT_EQ(t.moov.to_end, to_end);
    EXPECT_EQ(t.moov.end(), written.size());
    // A header of 16 bytes means that "udta" kept its 64-bit size and was not written again in the
    // short form.
    EXPECT_EQ(find_path(t.moov, {"udta"})->header, 16);
    EXPECT_EQ(tags::read_tags_from_bytes(written).value().title, "Wide");
    expect_chunks_kept(file, written);
  }
}

TEST(Mp4Writer, AnOffsetThatWouldPassFourGigabytesFails) {
  // A 32-bit table whose last chunk is just below 4 GiB, behind the moov.
  for (bool wide : {false, true}) {
    // 0xFFFFFF00 is 256 below 4 GiB. The 400-byte title alone adds more than that to the moov, so
    // the moved offset needs 33 bits. The file is tiny and the offset points far outside it, which
    // does not matter to a test of the arithmetic.
    const Bytes moov = atom("moov", cat({mp4_builder::trak(mp4_builder::stco({0xFFFFFF00u}, wide)),
                                         mp4_builder::udta_with_items({})}));
    const Bytes file = cat({mp4_builder::ftyp(), moov, atom("mdat", text("data"))});
    auto written = tags::write_tags_into_bytes(file, title_record(std::string(400, 'x')));
    if (wide) {
      // The 64-bit table takes the new value, which must have moved by exactly as many bytes as
      // the file grew.
      EXPECT_EQ(chunk_offsets(written.value()), std::vector<std::uint64_t>{0xFFFFFF00u + written->size() - file.size()});
    } else {
      EXPECT_EQ(written.error(),
                "Failed to write audio to buffer: Mp4: An offset in \"stco\" would no longer fit in 32 bits");
    }
  }
}

TEST(Mp4Writer, NoMoovIsTheWritersOwnFailure) {
  // The parse refuses such a file; the writer says why for a content that
  // reaches it.
  const Bytes file = cat({mp4_builder::ftyp(), atom("mdat", text("data"))});
  EXPECT_EQ(tags::read_tags_from_bytes(file).error(), "Failed to read audio file");
  audio::MemorySource content(file);
  // Goes to the writer through the container's row, since the public save calls parse first and
  // would stop at the error checked above.
  const auto& row = audio::container_for(audio::AudioFormat::MP4);
  GenericTag tag(TagFormat::MP4ItemList);
  tag.entries.push_back({GenericKey::TitleKey, std::string("t")});
  // The result is the list of changes to make and not a new file, so errors can be examined
  // without writing anything.
  auto splices = row.carries[0].write(content, tag, audio::WriteSettings{});
  EXPECT_EQ(audio::describe_tag_error(splices.error()), "Mp4: Could not find \"moov\" atom in target file");
  // A picture the list cannot hold is refused before the file is looked at.
  tag.pictures.push_back(audio::TagPicture{3, audio::PictureMime{audio::PictureMime::Kind::TIFF, {}}, {}, {1}});
  EXPECT_EQ(audio::describe_tag_error(row.carries[0].write(content, tag, {}).error()),
            "Mp4: Attempted to write an unsupported picture format");
}

TEST(Mp4Writer, ClearingAFileWithoutAListChangesNothing) {
  const auto file = mp4_builder::file({}, true);
  audio::MemorySource content(file.bytes);
  const auto& row = audio::container_for(audio::AudioFormat::MP4);
  // An empty list of changes, and not merely one that leads to equal bytes.
  EXPECT_EQ(row.carries[0].write(content, GenericTag(TagFormat::MP4ItemList), {}).value(), audio::Splices{});
}

TEST(Mp4Writer, MovieFragmentsMoveWithTheMoov) {
  const Bytes file = load(kFixtures + "aac-fragmented.m4a");
  // The base data offset of every fragment and the moof offsets of the
  // index, before and after a save that grows the moov.
  auto fragment_offsets = [](const Bytes& bytes) {
    // `bases` comes from the "tfhd" atoms, `moofs` from where the fragments really start, and
    // `index` from the "tfra" entries. The test compares the first and last with the middle one.
    std::vector<std::uint64_t> bases, moofs, index;
    audio::MemorySource source(bytes);
    auto top = audio::mp4::read_top_level(source, false).value();
    // A copy of each atom, because read_children fills in the one it is given.
    for (auto a : top) {
      if (a.is("moof")) moofs.push_back(a.at);
      if (!a.is("moof") && !a.is("mfra")) continue;
      EXPECT_TRUE(audio::mp4::read_children(source, a).has_value());
      for (const auto& child : a.children) {
        // The two tables lie at different depths: "tfhd" is inside a child of "moof", "tfra"
        // directly inside "mfra". A child without children is therefore treated as a leaf itself.
        // The vector made here is a temporary that the loop keeps alive.
        for (const auto& leaf : child.children.empty() ? std::vector{child} : child.children) {
          if (!leaf.is("tfhd") && !leaf.is("tfra")) continue;
          Bytes body = body_of(bytes, leaf);
          auto table = audio::mp4::offset_table(leaf.type, body, body.size()).value().value();
          for (std::uint64_t i = 0; i < table.count; ++i) {
            // The stride can be larger than the width, which steps over other fields of an entry
            // that lie between two offsets.
            auto field = std::span(body).subspan(table.first + i * table.stride, table.width);
            (leaf.is("tfhd") ? bases : index).push_back(table.width == 4 ? audio::load_be32(field) : audio::load_be64(field));
          }
        }
      }
    }
    return std::tuple{bases, moofs, index};
  };
  auto [bases, moofs, index] = fragment_offsets(file);
  ASSERT_EQ(bases, moofs);  // ffmpeg counts from each moof
  // With an empty index the loop at the end would check nothing and pass.
  ASSERT_FALSE(index.empty());
  // The title is long so that the moov grows. The check that the moofs moved confirms it: without
  // a shift, stale offsets would still match.
  auto written = tags::write_tags_into_bytes(file, title_record(std::string(2000, 'f'))).value();
  auto [new_bases, new_moofs, new_index] = fragment_offsets(written);
  EXPECT_EQ(new_bases, new_moofs);
  EXPECT_NE(new_moofs, moofs);
  // Each entry must name the start of a fragment, not just differ from its old value.
  for (std::uint64_t o : new_index) EXPECT_NE(std::ranges::find(new_moofs, o), new_moofs.end()) << o;
}

// ----- Damage -----

struct DamageCase {
  std::string name;
  // Made when the case runs: some are large, and every test of the
  // program would pay for them at start.
  std::function<Bytes()> file;
  std::string why;  // part of the parse's reason, so that each case fails for its own
};

// The moov's own size is computed from the body, so it is right even when the body is damaged. The
// parse then fails at the damage inside and not at the top level.
Bytes with_moov(const Bytes& moov_body) {
  return cat({mp4_builder::ftyp(), atom("moov", moov_body), atom("mdat", text("audio"))});
}

// Wraps an empty list in `depth` atoms, one inside the other. Each size is right, so the depth is
// the only thing to refuse.
Bytes nested(int depth) {
  Bytes inner = atom("ilst", {});
  for (int i = 0; i < depth; ++i) inner = atom("udta", inner);
  return inner;
}

// Each atom is a bare 8-byte header, so 100000 of them take 800000 bytes. The sizes are valid and
// the file is small; the count is what must be refused.
Bytes tiny_atoms(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    const Bytes free = atom("free", {});
    out.insert(out.end(), free.begin(), free.end());
  }
  return out;
}

// A 32-bit size of 1 announces a 64-bit one, here 2^64 - 16. Behind the 24-byte "ftyp" the end
// would be 24 + 2^64 - 16, which wraps to 8 and looks as if it were inside the file. The check
// must not rely on that sum.
Bytes overflowing_size() {
  Bytes out = cat({be32(1), text("free")});
  audio::put_be64(out, 0xFFFFFFFFFFFFFFF0ull);
  return out;
}

std::vector<DamageCase> damage_cases() {
  using mp4_builder::ftyp;
  using mp4_builder::trak;
  using mp4_builder::udta_with_items;
  // Each file has one defect, and its last field is a piece of the expected reason. Several cases
  // share a reason, since the same rule is reached from different levels: "past its parent" at the
  // top level, inside the moov and inside a list item. A change to the parser's messages has to be
  // made here too.
  return {
      {"TopLevelSizeUnder8", [] { return cat({ftyp(), be32(7), text("moov")}); }, "size under 8"},
      {"TopLevelPastTheFile", [] { return cat({ftyp(), be32(64), text("moov"), Bytes(8, 0)}); }, "past its parent"},
      {"SixtyFourBitSizeOverflow", [] { return cat({ftyp(), overflowing_size(), atom("moov", {})}); },
       "past its parent"},
      {"SixtyFourBitSizeUnder16", [] { return cat({ftyp(), be32(1), text("moov"), Bytes{0, 0, 0, 0, 0, 0, 0, 8}}); },
       "under 16"},
      {"ChildPastItsParent", [] { return with_moov(cat({be32(100), text("udta")})); }, "past its parent"},
      {"SizeZeroInsideMoov", [] { return with_moov(cat({be32(0), text("udta")})); }, "size 0 inside"},
      {"NestingDeeperThanTheLimit", [] { return with_moov(nested(12)); }, "nest too deep"},
      {"HundredThousandTinyAtoms", [] { return with_moov(atom("udta", tiny_atoms(100000))); }, "too many atoms"},
      {"ChunkTableCountPastTheAtom",
       [] { return with_moov(trak(atom("stco", cat({be32(0), be32(1000), be32(8)})))); }, "offset table runs past"},
      {"Co64CountPastTheAtom", [] { return with_moov(trak(atom("co64", cat({be32(0), be32(2), Bytes(8, 0)})))); },
       "offset table runs past"},
      {"DataShorterThanItsHeader",
       [] { return with_moov(udta_with_items(atom("\xA9nam", cat({be32(12), text("data"), be32(1)})))); },
       "data atom shorter"},
      {"TrknOfThreeBytes", [] { return with_moov(udta_with_items(atom("trkn", data(0, Bytes{0, 0, 3})))); },
       "number pair shorter"},
      {"MeanPastItsItem", [] { return with_moov(udta_with_items(atom("----", cat({be32(50), text("mean")})))); },
       "past its parent"},
      {"ItemAboveTheAllocationLimit",
       [] {
         // One byte above the limit, in a file that is otherwise valid and whose sizes match its
         // bytes, so the limit is the only reason to refuse it.
         return with_moov(udta_with_items(atom("\xA9nam", data(1, Bytes(audio::kAllocationLimit + 1, 'x')))));
       },
       "above the allocation limit"},
      {"NoMoov", [] { return cat({ftyp(), atom("mdat", text("audio"))}); }, "no moov"},
  };
}

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class Mp4Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Mp4Damage, ReadsAndSavesFailWithThePartsTexts) {
  const Bytes file = GetParam().file();
  audio::MemorySource source(file);
  auto parsed = audio::parse_audio(source, audio::AudioFormat::MP4);
  ASSERT_FALSE(parsed.has_value());
  // The internal parse is called directly because it keeps the reason. The public calls below
  // replace it with one general text, which could not tell a case that failed for the wrong cause.
  EXPECT_NE(parsed.error().why.find(GetParam().why), std::string::npos) << parsed.error().why;
  EXPECT_EQ(tags::read_tags_from_bytes(file).error(), "Failed to read audio file");
  // Saving and clearing report the read error, since they parse the file before they change
  // anything.
  EXPECT_EQ(tags::write_tags_into_bytes(file, title_record("t")).error(), "Failed to read audio file");
  EXPECT_EQ(tags::clear_tags_in_bytes(file).error(), "Failed to read audio file");
}

INSTANTIATE_TEST_SUITE_P(Inputs, Mp4Damage, ::testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Mp4Damage, AFailedSaveLeavesTheFileAsItWas) {
  // The process id keeps test programs that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("mp4_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "a.m4a").string();
  const Bytes original = load(kFixtures + "aac-faststart.m4a");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the save below opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(original.data()),
                                              static_cast<std::streamsize>(original.size()));
  tags::AudioTags record;
  record.all_images = std::vector{image(picture("tiff-8x8.tiff"), ApiAudioImageType::CoverFront, "image/tiff")};
  EXPECT_EQ(tags::write_tags_at_path(path, record).error(),
            "Failed to write audio to buffer: Mp4: Attempted to write an unsupported picture format");
  // The cover call adds its own prefix in front of the save's error, so the texts of both layers
  // are expected.
  EXPECT_EQ(tags::write_cover_at_path(path, picture("webp-8x8.webp")).error(),
            "Failed to write cover image to buffer: Failed to write audio to buffer: Mp4: Attempted to write an "
            "unsupported picture format");
  // Checked after both failed saves, so neither may have changed a byte on disk.
  EXPECT_EQ(load(path), original);
  // Reached even when a check above fails, because EXPECT does not leave the test.
  std::filesystem::remove_all(dir);
}

TEST(Mp4Damage, AMoovAboveTheLimitCannotBeSaved) {
  // Read, since only its headers and list are read; refused by a save,
  // which may have to rewrite any part of it.
  const Bytes file = with_moov(cat({mp4_builder::udta_with_items({}), atom("free", Bytes(audio::kAllocationLimit, 0))}));
  // The body of the "free" atom alone is as large as the limit, so with its headers the moov is
  // above it.
  EXPECT_TRUE(tags::read_tags_from_bytes(file).has_value());
  EXPECT_EQ(tags::write_tags_into_bytes(file, title_record("t")).error(),
            "Failed to write audio to buffer: Attempted to read/write an abnormally large amount of data");
  // So is a list that would make the moov larger than the limit.
  tags::AudioTags big;
  // The picture's bytes equal the limit, so the atoms around them carry the new moov past it. The
  // incoming file is small here, which leaves the size of the result as the cause.
  big.all_images = std::vector{image(Bytes(audio::kAllocationLimit, 0xFF), ApiAudioImageType::CoverFront, "image/jpeg")};
  EXPECT_EQ(tags::write_tags_into_bytes(with_moov(mp4_builder::udta_with_items({})), big).error(),
            "Failed to write audio to buffer: Attempted to read/write an abnormally large amount of data");
}

}  // namespace
