/*
 * Checks three layers that build on each other: Base64 text, the size and colour numbers read out
 * of an image header, and the FLAC PICTURE body that stores those numbers beside the image bytes.
 * Expected values are written out by hand, so a matching mistake in an encoder and its decoder
 * cannot cancel out. The PICTURE tests render a TagPicture, compare or alter the bytes, then parse
 * them back. Tests share no state; each builds its own input or loads a fixture picture.
 */
#include "audio/tags/flac_picture.h"

#include <fstream>
#include <iterator>
#include <string>

#include "audio/base64.h"
#include "audio/bytes.h"

#include <gtest/gtest.h>

namespace {

using audio::Bytes;
using audio::PictureGeometry;
using audio::PictureMime;
using audio::TagPicture;
namespace flac_picture = audio::flac_picture;
namespace base64 = audio::base64;

Bytes picture_file(const std::string& name) {
  // A file that cannot be opened yields an empty vector rather than a failure, so callers that
  // need real content check for it themselves.
  std::ifstream in(std::string(FIXTURES_DIR) + "/pictures/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ----- Base64 -----

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<std::string_view, std::string_view> kVectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : kVectors) {
    EXPECT_EQ(base64::encode(audio::as_bytes(plain)), encoded);
    EXPECT_EQ(base64::decode(encoded), bytes_of(plain)) << encoded;
  }
  // Covers each byte value once. As 256 = 3 * 85 + 1, the last group holds a single byte and ends
  // in two padding characters.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64::decode(base64::encode(all)), all);
}

TEST(Base64, PassesOverWhiteSpaceAndMissingPadding) {
  EXPECT_EQ(base64::decode("Zm9v\r\nYmFy"), bytes_of("foobar"));
  EXPECT_EQ(base64::decode(" Zm9v YmE= \n"), bytes_of("fooba"));
  // Six characters are one full group plus two: those two carry 12 bits, giving one byte with 4
  // bits left over.
  EXPECT_EQ(base64::decode("Zm9vYg"), bytes_of("foob"));
  EXPECT_EQ(base64::decode("Zm8"), bytes_of("fo"));
}

TEST(Base64, RefusesTextThatIsNotBase64) {
  // A lone trailing character carries only 6 bits, too few for a byte ("Z", "Zm9vY"). The others
  // break the padding rules, continue after padding, or use characters outside the standard
  // alphabet, among them the URL-safe "-" and "_".
  for (std::string_view bad : {"Z", "Zm9vY", "Zm9v!", "Zm=v", "Z===", "Zg==Zg==", "Zm9v=", "Zg===",
                               "Zm9v\x80", "-_-_"}) {
    EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
  }
}

// ----- Image headers -----

TEST(ImageGeometry, ReadsTheHeadersAsTheFlacEncoderDoes) {
  // The numbers that `flac --picture` stores for these files.
  const std::pair<const char*, PictureGeometry> kCases[] = {
      {"png-8x8.png", {8, 8, 24, 0}},   {"png-32x32.png", {32, 32, 24, 0}},
      {"jpeg-16x16.jpg", {16, 16, 24, 0}}, {"gif-8x8.gif", {8, 8, 24, 256}},
      {"bmp-8x8.bmp", {8, 8, 24, 0}},
  };
  // The numbers are width, height, bits per pixel and palette size; the last is 0 for an image
  // without a palette.
  for (const auto& [name, expected] : kCases) {
    Bytes data = picture_file(name);
    ASSERT_FALSE(data.empty()) << name;
    EXPECT_EQ(flac_picture::image_geometry(data), expected) << name;
  }
  EXPECT_EQ(flac_picture::image_geometry(picture_file("webp-8x8.webp")), std::nullopt);
  EXPECT_EQ(flac_picture::image_geometry(picture_file("tiff-8x8.tiff")), std::nullopt);
  EXPECT_EQ(flac_picture::image_geometry({}), std::nullopt);
}

TEST(ImageGeometry, ATruncatedHeaderGivesNothing) {
  // Every prefix that stops inside the part of the header that is read.
  const std::pair<const char*, std::size_t> kCases[] = {
      {"png-8x8.png", 33}, {"gif-8x8.gif", 11}, {"bmp-8x8.bmp", 50},
  };
  // The PNG limit is the 8-byte signature plus the whole IHDR chunk (4 + 4 + 13 + 4 = 33). GIF
  // needs its flags byte at offset 10, and BMP the colour count at offsets 46 to 49.
  for (const auto& [name, needed] : kCases) {
    Bytes data = picture_file(name);
    for (std::size_t n = 0; n < needed; ++n) {
      EXPECT_EQ(flac_picture::image_geometry(audio::ByteSpan(data).first(n)), std::nullopt)
          << name << " cut to " << n;
    }
  }
  Bytes jpeg = picture_file("jpeg-16x16.jpg");
  // Finds the baseline frame header. Marker, length, precision, height, width and component count
  // take 2 + 2 + 1 + 2 + 2 + 1 = 10 bytes, so a shorter prefix lacks at least the count. If no
  // marker is found, the assertion below stops the test.
  std::size_t sof = 0;
  while (sof + 1 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) ++sof;
  ASSERT_LT(sof + 10, jpeg.size());
  for (std::size_t n = 0; n < sof + 10; ++n) {
    EXPECT_EQ(flac_picture::image_geometry(audio::ByteSpan(jpeg).first(n)), std::nullopt) << n;
  }
}

TEST(ImageGeometry, IndexedPngCountsItsPaletteAndBmpHeightMayBeNegative) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
               0, 0, 0, 5, 0, 0, 0, 7, 4, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  // A text chunk before the palette, then 6 palette entries.
  for (std::uint8_t b : Bytes{0, 0, 0, 2, 't', 'E', 'X', 't', 'a', 'b', 1, 2, 3, 4}) png.push_back(b);
  for (std::uint8_t b : Bytes{0, 0, 0, 18, 'P', 'L', 'T', 'E'}) png.push_back(b);
  png.resize(png.size() + 18 + 4);
  // The depth is 24 although IHDR says 4, because palette entries are RGB triples; 18 palette
  // bytes / 3 = 6 colours.
  EXPECT_EQ(flac_picture::image_geometry(png), (PictureGeometry{5, 7, 24, 6}));

  Bytes bmp = picture_file("bmp-8x8.bmp");
  ASSERT_GE(bmp.size(), 54u);
  // Offset 22 holds the height; a negative one means rows stored top down, and the reader must
  // return its magnitude, 8.
  audio::store_le32(std::span(bmp).subspan(22), static_cast<std::uint32_t>(-8));
  bmp[28] = 8;  // 8 bits per pixel, colours used 0: a full palette
  audio::store_le32(std::span(bmp).subspan(46), 0);
  EXPECT_EQ(flac_picture::image_geometry(bmp), (PictureGeometry{8, 8, 8, 256}));
}

// ----- The PICTURE body -----

TEST(FlacPicture, RendersAndParsesEveryField) {
  TagPicture p;
  p.role = 4;
  p.mime = PictureMime{PictureMime::Kind::Other, "image/webp"};
  p.description = "Back \xC3\xA9";
  p.data = {1, 2, 3};
  p.geometry = PictureGeometry{640, 480, 24, 7};
  Bytes body = flac_picture::render(p);
  // Integers are 32-bit big-endian, so 640 is 0, 0, 2, 128. Text lengths count bytes, not
  // characters: the description has 6 characters but 7 bytes.
  const Bytes expected = {
      0, 0, 0, 4, 0, 0, 0, 10, 'i', 'm', 'a', 'g', 'e', '/', 'w', 'e', 'b', 'p',
      0, 0, 0, 7, 'B', 'a', 'c', 'k', ' ', 0xC3, 0xA9,
      0, 0, 2, 128, 0, 0, 1, 224, 0, 0, 0, 24, 0, 0, 0, 7, 0, 0, 0, 3, 1, 2, 3};
  EXPECT_EQ(body, expected);
  EXPECT_EQ(flac_picture::rendered_size(p), body.size());
  auto back = flac_picture::parse(body);
  ASSERT_TRUE(back.has_value()) << back.error().why;
  EXPECT_EQ(back->role, 4);
  EXPECT_EQ(back->mime, p.mime);
  EXPECT_EQ(back->description, p.description);
  EXPECT_EQ(back->data, p.data);
  EXPECT_EQ(back->geometry, p.geometry);
}

TEST(FlacPicture, ANewPictureTakesItsGeometryFromItsHeaderElseZeros) {
  TagPicture png;
  png.data = picture_file("png-32x32.png");
  auto parsed = flac_picture::parse(flac_picture::render(png));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->geometry, (PictureGeometry{32, 32, 24, 0}));
  EXPECT_EQ(parsed->mime, std::nullopt) << "no MIME is written as an empty text and read as none";
  EXPECT_EQ(parsed->description, std::nullopt);

  // A picture that keeps numbers it was read with keeps them, right or not.
  png.geometry = PictureGeometry{1, 2, 3, 4};
  EXPECT_EQ(flac_picture::parse(flac_picture::render(png))->geometry, png.geometry);

  TagPicture unknown;
  unknown.data = picture_file("webp-8x8.webp");
  // With no readable header the four fields are still written, so parsing gives a geometry of
  // zeros, not an absent one.
  EXPECT_EQ(flac_picture::parse(flac_picture::render(unknown))->geometry, PictureGeometry{});
}

TEST(FlacPicture, ATypeAboveAnyRoleIsOther) {
  TagPicture p;
  Bytes body = flac_picture::render(p);
  body[2] = 1;  // type 256
  EXPECT_EQ(flac_picture::parse(body)->role, audio::kRoleOther);
  // Byte 2 must be cleared again, or the type would be 256 + 20 = 276.
  body[2] = 0, body[3] = 20;
  EXPECT_EQ(flac_picture::parse(body)->role, 20);
}

TEST(FlacPicture, LengthsPastTheBlockFail) {
  TagPicture p;
  p.mime = PictureMime{PictureMime::Kind::PNG, {}};
  p.description = "d";
  p.data = {9, 9, 9, 9};
  const Bytes body = flac_picture::render(p);
  // The data comes last with its length before it, so even a cut inside the final four bytes must
  // be noticed.
  for (std::size_t n = 0; n < body.size(); ++n) {
    EXPECT_FALSE(flac_picture::parse(audio::ByteSpan(body).first(n)).has_value()) << n;
  }
  // MIME, description and data lengths of 2^32-1.
  for (std::size_t at : {std::size_t{4}, std::size_t{4 + 4 + 9}, body.size() - 8}) {
    Bytes bad = body;
    for (int i = 0; i < 4; ++i) bad[at + i] = 0xFF;
    EXPECT_FALSE(flac_picture::parse(bad).has_value()) << at;
  }
}

}  // namespace
