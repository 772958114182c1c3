/*
 * Feeds hand-built byte strings to audio::sniff_content_type and to the rows of audio::sniff_rows.
 * Small builder functions pad, patch and cut the samples, so a matching sample and its refused
 * twin can differ by a single byte. Rows 1 to 30 are tested one by one, first on their own and
 * then through the whole table, which ties these tests to the order of the table. Later types,
 * overlapping signatures and damaged ZIP headers go through the whole table, where only the final
 * answer counts.
 */
#include "audio/sniff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::literals;
using Bytes = std::vector<std::uint8_t>;

// Copies by length and not up to a terminator, so zero bytes inside a signature survive. This is
// why the literals passed here carry the sv suffix: a plain "\x00\x61" would convert to an empty
// view.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// `head` followed by zero bytes up to `length`.
Bytes padded(std::string_view head, std::size_t length) {
  Bytes out = bytes(head);
  // The max keeps a head that is already longer than `length` whole; this helper only ever adds
  // bytes.
  out.resize(std::max(length, out.size()), 0);
  return out;
}

// `base` with `s` written at `offset` (growing it when needed).
Bytes with_at(Bytes base, std::size_t offset, std::string_view s) {
  // Writing past the end fills the gap with zeros, and writing exactly at the end appends: 60
  // bytes with "BOOKMOBI" at offset 60 become 68. An offset inside the data overwrites in place
  // and keeps the size, unless the text runs over the end.
  if (base.size() < offset + s.size()) base.resize(offset + s.size(), 0);
  std::copy(s.begin(), s.end(), base.begin() + static_cast<std::ptrdiff_t>(offset));
  return base;
}

// Expects `length` to be no larger than the data, because resize would otherwise add zeros. The
// table cuts one byte off each time, to pin the smallest length a row accepts.
Bytes truncated(Bytes b, std::size_t length) {
  b.resize(length);
  return b;
}

// Copies the answer into a std::string so that the tests compare by content, and keeps "no answer"
// apart from any text as nullopt.
std::optional<std::string> sniff(const Bytes& b) {
  auto answer = audio::sniff_content_type(b);
  if (!answer) return std::nullopt;
  return std::string(*answer);
}

// A row of the table, data that its test accepts and data just short of it.
struct RowCase {
  int row;  // 1-based, as the table is numbered
  const char* what;
  // Has to match its row and also escape all rows before it, since the test sends it through the
  // whole table too.
  Bytes accepted;
  // Has to fail only its own row; a different row may still claim it. Fat Mach-O with 0x2D in byte
  // 7 is refused by row 7, yet the same bytes are the accepted sample of row 5.
  Bytes near_miss;
};

// Four signature bytes and 26 zeros put the text at offset 30, where the name starts in a ZIP
// local header. The name length field stays zero, so only a comparison at fixed offsets can see
// the text. The 28 characters of the EPUB text end at byte 58, hence the cut to 57 loses the last
// letter.
Bytes zip_with_name_at_30(std::string_view text, std::size_t length) {
  return padded(std::string("PK\x03\x04"sv) + std::string(26, '\0') + std::string(text), length);
}

const Bytes kWasm = bytes("\x00\x61\x73\x6D\x01\x00\x00\x00"sv);
const Bytes kJp2 = bytes("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A\x00"sv);
// The twelve signature bytes alone are not enough for the row, so a thirteenth is added; cutting
// back to 12 gives the near miss.
const Bytes kJxlBox = padded("\x00\x00\x00\x0C\x4A\x58\x4C\x20\x0D\x0A\x87\x0A"sv, 13);
// The literal is split after \x10 because a hex escape takes in every hex digit that follows, and
// the 'f' of "ftyp" is one. The leading big-endian size, 16, equals the length of the data.
const Bytes kHeicBrand = bytes("\x00\x00\x00\x10" "ftypheic\0\0\0\0"sv);
// The box size is 24 and "heic" fills bytes 20 to 23 as a compatible brand. The near miss lowers
// the size to 20, which leaves "heic" in the data but outside the box, so the row must respect the
// size.
const Bytes kMif1WithHeic = bytes("\x00\x00\x00\x18" "ftypmif1\0\0\0\0mif1heic"sv);
const Bytes kAvifBrand = bytes("\x00\x00\x00\x10" "ftypavif\0\0\0\0"sv);
const Bytes kAvifCompatible = bytes("\x00\x00\x00\x18" "ftypmif1\0\0\0\0mif1avif"sv);
// Byte 36 is the last of the 37, so the table can spoil the sample either by changing that byte to
// 0x71 or by cutting it off.
const Bytes kDex = with_at(padded("dex\n"sv, 37), 36, "\x70"sv);
// Embeds a dex header at offset 40, which moves its byte 36 to offset 76. The total of 101 bytes
// is the minimum: the table expects 100 to be refused.
const Bytes kDey = with_at(with_at(padded("dey\n"sv, 101), 40, "dex\n"sv), 76, "\x70"sv);

// A row appears several times when it has several signatures or several ways to fail. Near misses
// are kept as close as possible, by a missing last byte or one altered value, so that a loosened
// check shows up.
std::vector<RowCase> first_thirty_rows() {
  // Rows 5 and 7 share the first four bytes CA FE BA BE and are told apart by the number after
  // them: 0x2D (45) and 0x34 go to the Java class row, 0x2C (44) and 0x02 to the Mach-O row. The
  // samples on both sides of 45 pin that border.
  return {
      {1, "wasm", kWasm, truncated(kWasm, 7)},
      {2, "elf", padded("\x7F" "ELF"sv, 53), padded("\x7F" "ELF"sv, 52)},
      {3, "pe", bytes("MZ"sv), bytes("M"sv)},
      {4, "pe, second row", bytes("MZ"sv), bytes("M"sv)},
      {5, "java class version 45", bytes("\xCA\xFE\xBA\xBE\x00\x00\x00\x2D"sv),
       bytes("\xCA\xFE\xBA\xBE\x00\x00\x00\x2C"sv)},
      {5, "java class, short", bytes("\xCA\xFE\xBA\xBE\x00\x00\x00\x34"sv),
       bytes("\xCA\xFE\xBA\xBE\x00\x00\x00"sv)},
      {6, "llvm", bytes("BC"sv), bytes("B"sv)},
      {7, "mach-o 32", bytes("\xFE\xED\xFA\xCE"sv), bytes("\xFE\xED\xFA"sv)},
      {7, "mach-o 64", bytes("\xFE\xED\xFA\xCF"sv), bytes("\xFE\xED\xFA\xCD"sv)},
      {7, "mach-o 32 le", bytes("\xCE\xFA\xED\xFE"sv), bytes("\xCE\xFA\xED"sv)},
      {7, "mach-o 64 le", bytes("\xCF\xFA\xED\xFE"sv), bytes("\xCF\xFA\xEE\xFE"sv)},
      {7, "fat mach-o", bytes("\xCA\xFE\xBA\xBE\x00\x00\x00\x2C"sv),
       bytes("\xCA\xFE\xBA\xBE\x00\x00\x00\x2D"sv)},
      {7, "fat mach-o, short", bytes("\xCA\xFE\xBA\xBE\x00\x00\x00\x02"sv),
       bytes("\xCA\xFE\xBA\xBE\x00\x00\x00"sv)},
      {8, "dex", kDex, with_at(kDex, 36, "\x71"sv)},
      {8, "dex, short", kDex, truncated(kDex, 36)},
      {9, "dey", kDey, truncated(kDey, 100)},
      {9, "dey without inner dex", kDey, with_at(kDey, 40, "dey\n"sv)},
      {10, "der", bytes("\x30\x82\x01"sv), bytes("\x30\x82"sv)},
      {11, "coff 00 02", bytes("\x00\x02\x00"sv), bytes("\x00\x02"sv)},
      {11, "coff i386", bytes("\x4C\x01\x00"sv), bytes("\x4C\x02\x00"sv)},
      {11, "coff amd64", bytes("\x64\x86\x00"sv), bytes("\x64\x86"sv)},
      {12, "pem", bytes("-----BEGIN C"sv), bytes("-----BEGIN "sv)},
      {13, "epub", zip_with_name_at_30("mimetypeapplication/epub+zip"sv, 58),
       truncated(zip_with_name_at_30("mimetypeapplication/epub+zip"sv, 58), 57)},
      {14, "mobi", with_at(Bytes(60, 0x20), 60, "BOOKMOBI"sv), with_at(Bytes(60, 0x20), 60, "BOOKMOB"sv)},
      {15, "jpeg", bytes("\xFF\xD8\xFF"sv), bytes("\xFF\xD8"sv)},
      {16, "jp2", kJp2, truncated(kJp2, 12)},
      {17, "png", bytes("\x89PNG"sv), bytes("\x89PN"sv)},
      {18, "gif", bytes("GIF"sv), bytes("GI"sv)},
      {19, "webp", bytes("RIFF\x10\x00\x00\x00WEBP"sv), bytes("RIFF\x10\x00\x00\x00WEB"sv)},
      {20, "cr2 little-endian", bytes("II\x2A\x00\x10\x00\x00\x00\x43\x52\x02"sv),
       bytes("II\x2A\x00\x10\x00\x00\x00\x43\x52"sv)},
      {20, "cr2 big-endian", bytes("MM\x00\x2A\x00\x00\x00\x10\x43\x52\x02"sv),
       bytes("MM\x00\x2A\x00\x00\x00\x10\x43\x52\x03"sv)},
      {21, "tiff little-endian", bytes("II\x2A\x00\x08\x00\x00\x00\x00\x00"sv),
       bytes("II\x2A\x00\x08\x00\x00\x00\x00"sv)},
      {21, "tiff big-endian", bytes("MM\x00\x2A\x00\x00\x00\x08\x00\x00"sv),
       bytes("MM\x00\x2B\x00\x00\x00\x08\x00\x00"sv)},
      {21, "tiff, byte 9 is R", bytes("II\x2A\x00\x08\x00\x00\x00\x00\x00"sv),
       bytes("II\x2A\x00\x08\x00\x00\x00\x00\x52"sv)},
      {22, "bmp", bytes("BM"sv), bytes("B"sv)},
      {23, "jpeg xr", bytes("II\xBC"sv), bytes("II"sv)},
      {24, "photoshop", bytes("8BPS"sv), bytes("8BP"sv)},
      {25, "icon", bytes("\x00\x00\x01\x00"sv), bytes("\x00\x00\x01"sv)},
      {26, "heic brand", kHeicBrand, with_at(kHeicBrand, 0, "\x00\x00\x00\x11"sv)},
      {26, "heic, short", kHeicBrand, truncated(kHeicBrand, 15)},
      {26, "heix brand", with_at(kHeicBrand, 8, "heix"sv), with_at(kHeicBrand, 8, "heif"sv)},
      {26, "mif1 with heic", kMif1WithHeic, with_at(kMif1WithHeic, 0, "\x00\x00\x00\x14"sv)},
      {26, "msf1 with heic", with_at(kMif1WithHeic, 8, "msf1"sv), with_at(kMif1WithHeic, 8, "mif2"sv)},
      {27, "avif brand", kAvifBrand, truncated(kAvifBrand, 15)},
      {27, "avis brand", with_at(kAvifBrand, 8, "avis"sv), with_at(kAvifBrand, 4, "ftyq"sv)},
      {27, "avif compatible", kAvifCompatible, with_at(kAvifCompatible, 0, "\x00\x00\x00\x14"sv)},
      {28, "jxl codestream", bytes("\xFF\x0A\x00"sv), bytes("\xFF\x0A"sv)},
      {28, "jxl container", kJxlBox, truncated(kJxlBox, 12)},
      {29, "openraster", zip_with_name_at_30("mimetypeimage/openraster"sv, 58),
       zip_with_name_at_30("mimetypeimage/openraster"sv, 57)},
      {30, "djvu", bytes("AT&TFORM\x00\x00\x00\x00" "DJV"sv), bytes("AT&TFORM\x00\x00\x00\x00" "DJ"sv)},
  };
}

// Carries no state of its own; it gives the parameterised test a suite name and access to the
// current RowCase.
class SniffFirstRows : public testing::TestWithParam<RowCase> {};

TEST_P(SniffFirstRows, AcceptsTheSignatureAndRejectsTheNearMiss) {
  const RowCase& c = GetParam();
  // Turns the 1-based row number into an index. Adding, removing or moving a row among the first
  // thirty means renumbering the cases here.
  const audio::SniffRow& row = audio::sniff_rows()[static_cast<std::size_t>(c.row - 1)];
  // Asks the row directly, so these two checks do not depend on which other rows exist or where
  // they stand.
  EXPECT_TRUE(row.accepts(c.accepted));
  EXPECT_FALSE(row.accepts(c.near_miss));
  // No earlier row takes the data away (row 4 answers the same text as row 3).
  EXPECT_EQ(sniff(c.accepted), std::string(row.mime));
}

INSTANTIATE_TEST_SUITE_P(Rows1To30, SniffFirstRows, testing::ValuesIn(first_thirty_rows()),
                         [](const testing::TestParamInfo<RowCase>& info) {
                           // Test names must be unique and hold only letters, digits and
                           // underscores, which rules out the `what` texts with their spaces and
                           // commas. The row number repeats, so the position in the list is added:
                           // the two Java cases become row5_4 and row5_5.
                           std::string name = "row" + std::to_string(info.param.row) + "_" +
                                              std::to_string(info.index);
                           return name;
                         });

TEST(SniffContentType, EmptyDataHasNoAnswer) {
  EXPECT_EQ(audio::sniff_content_type({}), std::nullopt);
  // Each row is asked separately because the whole table could hide a wrong match behind an
  // earlier one. A row must therefore check the length before it reads a byte; the MIME text names
  // the row that failed.
  for (const audio::SniffRow& row : audio::sniff_rows()) EXPECT_FALSE(row.accepts({})) << row.mime;
}

TEST(SniffContentType, UnknownDataHasNoAnswer) {
  // Plain words get no answer at all, not a generic text type, so callers have to handle nullopt.
  EXPECT_EQ(sniff(bytes("just some words"sv)), std::nullopt);
  EXPECT_EQ(sniff(Bytes(1024, 0xAB)), std::nullopt);
}

TEST(SniffContentType, EarlierRowsWin) {
  struct Case {
    const char* what;
    Bytes data;
    const char* expected;
  };
  // Each sample starts like more than one format, and the expected text shows which reading takes
  // precedence. "#!AMR" also opens like a script, for instance, and the Word sample is a compound
  // file whose bytes at offset 512 make the difference.
  const Case cases[] = {
      {"tiff with a cr2 marker", bytes("II\x2A\x00\x10\x00\x00\x00\x43\x52\x02\x00"sv), "image/x-canon-cr2"},
      {"a picture that starts like an executable", padded("MZ\x89PNG"sv, 64),
       "application/vnd.microsoft.portable-executable"},
      {"amr before shell script", bytes("#!AMR\n"sv), "audio/amr"},
      {"fixed-offset epub before zip", zip_with_name_at_30("mimetypeapplication/epub+zip"sv, 64),
       "application/epub+zip"},
      {"opus before ogg", with_at(padded("OggS"sv, 28), 28, "OpusHead"sv), "audio/opus"},
      {"debian package before ar", bytes("!<arch>\ndebian-binary   "sv), "application/vnd.debian.binary-package"},
      {"word document before compound file",
       with_at(padded("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, 512), 512, "\xEC\xA5\xC1\x00"sv),
       "application/msword"},
      {"class file, not a fat binary", bytes("\xCA\xFE\xBA\xBE\x00\x00\x00\x34"sv), "application/java"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff(c.data), std::string(c.expected)) << c.what;
}

// The 12 bytes are long enough for both the CR2 row, which accepts 11, and the TIFF row, which
// accepts 10, so the refusal comes from the content and not from the length.
TEST(SniffContentType, TiffWithOnlyTheFirstMarkerByteIsNeitherRow) {
  // Byte 8 is 'C' but no CR2 follows: the TIFF row refuses it as well.
  EXPECT_EQ(sniff(bytes("II\x2A\x00\x10\x00\x00\x00\x43\x00\x00\x00"sv)), std::nullopt);
}

// A local file header (no data descriptor) holding `data` under `name`.
std::string zip_entry(std::string_view name, std::string_view data, std::string_view extra = {}) {
  // The fields are appended in header order without gaps, so their offsets are fixed: flags at 6,
  // method at 8, sizes at 18 and 22, name length at 26, extra length at 28, name at 30. Other
  // tests rely on these positions when they patch an entry.
  std::string h = "PK\x03\x04"s;
  h += "\x14\x00"s;  // version needed
  h += "\x00\x00"s;  // flags
  h += "\x00\x00"s;  // stored
  // The checksum stays zero whatever the data is, so the expected answers hold without a valid
  // CRC.
  h += std::string(8, '\0');  // time, date, crc
  // Emits the lowest byte first, as ZIP stores its numbers: 8 becomes 08 00 00 00. The brace form
  // builds the string from four characters and so keeps the zero bytes.
  const auto le32 = [](std::size_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  };
  // Compressed and uncompressed size are equal because the entry is stored without compression.
  h += le32(data.size()) + le32(data.size());
  // Both lengths are 16-bit fields, so just the low two bytes are kept; names and extra fields
  // must stay below 65536 bytes.
  h += le32(name.size()).substr(0, 2) + le32(extra.size()).substr(0, 2);
  // The sizes let a reader step from entry to entry, so results can simply be joined. After
  // "[Content_Types].xml" (19 characters) with 8 bytes of data, the next header starts at 30 + 19
  // + 8 = 57.
  return h + std::string(name) + std::string(extra) + std::string(data);
}

TEST(SniffContentType, LaterRowsName) {
  struct Case {
    const char* what;
    Bytes data;
    const char* expected;
  };
  // These two entries are common to the three Office samples and do not settle the type. The
  // deciding name, such as "word/document.xml", comes third, so detection has to walk past the
  // first header.
  const std::string ooxml_head = zip_entry("[Content_Types].xml", "<Types/>") + zip_entry("_rels/.rels", "<r/>");
  // Two ZIP cases mark limits. The extra field in the EPUB case moves the MIME text from offset 38
  // to 42, out of reach of the fixed-offset row, and the answer must still be EPUB. The
  // OpenDocument template text merely begins with a known type, so it has to be compared in full
  // and falls back to plain ZIP.
  const Case cases[] = {
      {"mp4", bytes("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isomiso2"sv), "video/mp4"},
      {"m4a", bytes("\x00\x00\x00\x18" "ftypM4A \x00\x00\x02\x00isomiso2"sv), "audio/m4a"},
      {"quicktime", bytes("\x00\x00\x00\x14" "ftypqt  \x00\x00\x02\x00qt  "sv), "video/quicktime"},
      {"matroska", bytes("\x1A\x45\xDF\xA3\xA3\x42\x86\x81\x01\x42\x82\x88matroska"sv), "video/x-matroska"},
      {"webm", bytes("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"sv), "video/webm"},
      {"avi", bytes("RIFF\x00\x10\x00\x00" "AVI LIST"sv), "video/x-msvideo"},
      {"wav", bytes("RIFF\x00\x10\x00\x00WAVEfmt "sv), "audio/x-wav"},
      {"mpeg program stream", bytes("\x00\x00\x01\xBA\x44\x00"sv), "video/mpeg"},
      {"mp3 with id3", bytes("ID3\x04\x00\x00\x00\x00\x00\x00"sv), "audio/mpeg"},
      {"mp3 frame", bytes("\xFF\xFB\x90\x64"sv), "audio/mpeg"},
      {"adts", bytes("\xFF\xF1\x50\x80"sv), "audio/aac"},
      {"flac", bytes("fLaC\x00\x00\x00\x22"sv), "audio/x-flac"},
      {"ogg", padded("OggS\x00\x02"sv, 40), "audio/ogg"},
      {"aiff", bytes("FORM\x00\x00\x10\x00" "AIFFCOMM"sv), "audio/x-aiff"},
      {"monkey's audio", bytes("MAC \x96\x0F"sv), "audio/x-ape"},
      {"woff2", bytes("wOF2\x00\x01\x00\x00"sv), "application/font-woff"},
      {"truetype", bytes("\x00\x01\x00\x00\x00\x0E"sv), "application/font-sfnt"},
      {"docx", bytes(ooxml_head + zip_entry("word/document.xml", "<w/>")),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", bytes(ooxml_head + zip_entry("xl/workbook.xml", "<x/>")),
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", bytes(ooxml_head + zip_entry("ppt/presentation.xml", "<p/>")),
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", bytes(zip_entry("mimetype", "application/vnd.oasis.opendocument.text")),
       "application/vnd.oasis.opendocument.text"},
      {"ods", bytes(zip_entry("mimetype", "application/vnd.oasis.opendocument.spreadsheet")),
       "application/vnd.oasis.opendocument.spreadsheet"},
      {"odt template is just a zip", bytes(zip_entry("mimetype", "application/vnd.oasis.opendocument.text-template")),
       "application/zip"},
      {"epub with an extra field", bytes(zip_entry("mimetype", "application/epub+zip", "\x55\x54\x00\x00")),
       "application/epub+zip"},
      {"plain zip", bytes(zip_entry("a.txt", "hello")), "application/zip"},
      {"empty zip", bytes("PK\x05\x06"sv), "application/zip"},
      {"tar", with_at(Bytes(512, 0), 257, "ustar\x00" "00"sv), "application/x-tar"},
      {"gzip", bytes("\x1F\x8B\x08\x00"sv), "application/gzip"},
      {"bzip2", bytes("BZh91AY"sv), "application/x-bzip2"},
      {"bzip3", bytes("BZ3v1\x00"sv), "application/vnd.bzip3"},
      {"xz", bytes("\xFD" "7zXZ\x00\x00"sv), "application/x-xz"},
      {"pdf", bytes("%PDF-1.7\n"sv), "application/pdf"},
      {"postscript", bytes("%!PS-Adobe-3.0"sv), "application/postscript"},
      {"sqlite", bytes("SQLite format 3\x00\x10\x00"sv), "application/vnd.sqlite3"},
      {"dicom", with_at(Bytes(128, 0), 128, "DICM"sv), "application/dicom"},
      {"zstd", bytes("\x28\xB5\x2F\xFD\x00"sv), "application/zstd"},
      {"compound file", padded("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, 600), "application/x-ole-storage"},
      {"powerpoint", with_at(padded("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, 512), 512, "\xA0\x46\x1D\xF0"sv),
       "application/vnd.ms-powerpoint"},
      {"excel", with_at(padded("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, 512), 512, "\x09\x08\x10\x00\x00\x06\x05\x00"sv),
       "application/vnd.ms-excel"},
      {"cpio", bytes("070701000000"sv), "application/x-cpio"},
      {"html doctype", bytes("<!DOCTYPE html>"sv), "text/html"},
      {"html after white space", bytes(" \r\n\t<HtMl lang=en>"sv), "text/html"},
      {"html comment", bytes("<!-- x -->"sv), "text/html"},
      {"xml", bytes("<?xml version=\"1.0\"?>"sv), "text/xml"},
      {"shell", bytes("#!/bin/sh\n"sv), "text/x-shellscript"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff(c.data), std::string(c.expected)) << c.what;
}

TEST(SniffContentType, TextThatOnlyLooksLikeATagIsNotHtml) {
  EXPECT_EQ(sniff(bytes("<html"sv)), std::nullopt);  // no terminator after the tag
  // A properly closed tag is not sufficient either; the name itself has to be one that the HTML
  // row knows.
  EXPECT_EQ(sniff(bytes("<abbr>"sv)), std::nullopt);
}

TEST(SniffContentType, HostileZipHeadersAreBounded) {
  // Sizes and name lengths far beyond the data, and a data-descriptor entry
  // with no further header: every row gives up, the plain zip row answers.
  std::string huge = "PK\x03\x04\x14\x00\x08\x00\x00\x00"s + std::string(8, '\0') +
                     "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s;
  // The data ends right after the 30-byte header, while the header claims a name of 65535 bytes.
  // Lengths must be checked against the real size before anything is read.
  EXPECT_EQ(sniff(bytes(huge)), "application/zip");
  // Flag value 8 says that the sizes follow the data, so the next header has to be searched for.
  // Here the data stops after the one-letter name, and the search must end there without a match.
  std::string descriptor = "PK\x03\x04\x14\x00\x08\x00\x00\x00"s + std::string(16, '\0') + "\x01\x00\x00\x00"s + "a";
  EXPECT_EQ(sniff(bytes(descriptor)), "application/zip");
  std::string oversized_stored = zip_entry("a", "x");
  // Offset 18 is the low byte of the compressed size, raised from 1 to 127. The next entry would
  // then start at 31 + 127 = 158, beyond the 68 bytes present. The real "word/x" entry at offset
  // 32 must stay unnoticed, as the stated size is followed and no search is made.
  oversized_stored[18] = '\x7F';
  EXPECT_EQ(sniff(bytes(oversized_stored + zip_entry("word/x", ""))), "application/zip");
}

TEST(SniffContentType, WordEntryBehindADataDescriptorIsFound) {
  // The size fields are zero although 16 bytes of data follow, so stepping by them would land at
  // offset 35, inside the data. The next header is really at 30 + 5 + 16 + 16 = 67. A search for
  // it also has to pass the descriptor, which starts with the same "PK" but goes on with 07 08.
  std::string first = "PK\x03\x04\x14\x00\x08\x00\x08\x00"s + std::string(16, '\0') + "\x05\x00\x00\x00"s +
                      "a.xml" + "compressed-bytes" + "PK\x07\x08"s + std::string(12, '\0');
  EXPECT_EQ(sniff(bytes(first + zip_entry("word/document.xml", "<w/>"))),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
}

}  // namespace
