#include "sniff.h"

#include "bytes.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace audio {
namespace {

using namespace std::string_view_literals;
using Bytes = std::span<const std::uint8_t>;

// ----- Bounded reads -----

bool has_at(Bytes b, std::size_t offset, std::string_view sig) { return has_signature(b, offset, sig); }
bool magic(Bytes b, std::string_view sig) { return has_signature(b, 0, sig); }

// The callers check the length first.
std::uint16_t be16(Bytes b, std::size_t at) { return load_be16(b.subspan(at)); }
std::uint32_t be32(Bytes b, std::size_t at) { return load_be32(b.subspan(at)); }
std::uint16_t le16(Bytes b, std::size_t at) { return load_le16(b.subspan(at)); }
std::uint32_t le32(Bytes b, std::size_t at) { return load_le32(b.subspan(at)); }

// ----- Executables and certificates -----

bool is_wasm(Bytes b) { return magic(b, "\x00\x61\x73\x6D\x01\x00\x00\x00"sv); }
bool is_elf(Bytes b) { return b.size() >= 53 && magic(b, "\x7F\x45\x4C\x46"sv); }
bool is_mz(Bytes b) { return magic(b, "MZ"sv); }

bool is_cafebabe(Bytes b) { return b.size() >= 8 && magic(b, "\xCA\xFE\xBA\xBE"sv); }
// Java class files and fat Mach-O binaries share a magic: the class file's
// major version (offset 6) is at least 45, while a fat binary's architecture
// count (offset 4) is small.
bool is_java_class(Bytes b) { return is_cafebabe(b) && be16(b, 6) >= 45; }
bool is_mach_o(Bytes b) {
  if (magic(b, "\xFE\xED\xFA\xCE"sv) || magic(b, "\xFE\xED\xFA\xCF"sv) ||
      magic(b, "\xCE\xFA\xED\xFE"sv) || magic(b, "\xCF\xFA\xED\xFE"sv)) {
    return true;
  }
  return is_cafebabe(b) && be32(b, 4) < 45;
}

bool is_llvm_bitcode(Bytes b) { return magic(b, "BC"sv); }
bool is_dex(Bytes b) { return b.size() >= 37 && magic(b, "dex\n"sv) && b[36] == 0x70; }
bool is_dey(Bytes b) {
  return b.size() >= 101 && magic(b, "dey\n"sv) && has_at(b, 40, "dex\n"sv) && b[76] == 0x70;
}
bool is_der_certificate(Bytes b) { return b.size() >= 3 && magic(b, "\x30\x82"sv); }
bool is_coff(Bytes b) {
  return b.size() >= 3 &&
         (magic(b, "\x00\x02"sv) || magic(b, "\x4C\x01"sv) || magic(b, "\x64\x86"sv));
}
bool is_pem(Bytes b) { return b.size() >= 12 && magic(b, "-----BEGIN "sv); }

// ----- ZIP-based formats -----

bool is_zip_local_header(Bytes b) { return magic(b, "PK\x03\x04"sv); }

// OpenDocument-style packages put an uncompressed "mimetype" entry first, so
// its contents appear at a fixed offset when the entry has no extra field.
bool has_fixed_mimetype(Bytes b, std::string_view mime) {
  return b.size() >= 58 && is_zip_local_header(b) && has_at(b, 30, "mimetype"sv) &&
         has_at(b, 38, mime);
}

// The same check for packages whose first entry carries an extra field: the
// entry is named "mimetype" and holds exactly `mime`.
bool first_entry_is_mimetype(Bytes b, std::string_view mime) {
  if (b.size() < 30 || !is_zip_local_header(b)) return false;
  const std::size_t name_len = le16(b, 26);
  const std::size_t extra_len = le16(b, 28);
  const std::uint32_t stored_size = le32(b, 18);
  if (name_len != "mimetype"sv.size() || !has_at(b, 30, "mimetype"sv)) return false;
  return stored_size == mime.size() && has_at(b, 30 + name_len + extra_len, mime);
}

// Whether one of the first local headers names an entry under `prefix`
// ("word/" for a Word document). Entries written with a trailing data
// descriptor have no size in their header, so the next header is searched
// for instead of jumped to.
bool zip_has_entry_under(Bytes b, std::string_view prefix) {
  constexpr int kHeadersExamined = 32;
  constexpr auto kLocalHeader = "PK\x03\x04"sv;
  std::size_t pos = 0;
  for (int i = 0; i < kHeadersExamined; ++i) {
    if (b.size() < 30 || pos > b.size() - 30 || !has_at(b, pos, kLocalHeader)) return false;
    const std::uint16_t flags = le16(b, pos + 6);
    const std::uint64_t stored_size = le32(b, pos + 18);
    const std::size_t name_len = le16(b, pos + 26);
    const std::size_t extra_len = le16(b, pos + 28);
    const std::size_t name_at = pos + 30;
    if (name_len >= prefix.size() && has_at(b, name_at, prefix)) return true;
    const std::uint64_t body_at = std::uint64_t{name_at} + name_len + extra_len;
    if (body_at > b.size()) return false;
    if ((flags & 0x0008) != 0 || stored_size == 0) {
      auto rest = b.subspan(static_cast<std::size_t>(body_at));
      auto found = std::search(rest.begin(), rest.end(), kLocalHeader.begin(), kLocalHeader.end(),
                               [](std::uint8_t v, char s) { return v == static_cast<std::uint8_t>(s); });
      if (found == rest.end()) return false;
      pos = static_cast<std::size_t>(body_at) + static_cast<std::size_t>(found - rest.begin());
    } else {
      const std::uint64_t next = body_at + stored_size;
      if (next > b.size()) return false;
      pos = static_cast<std::size_t>(next);
    }
  }
  return false;
}

bool is_zip(Bytes b) {
  return magic(b, "PK\x03\x04"sv) || magic(b, "PK\x05\x06"sv) || magic(b, "PK\x07\x08"sv);
}

// ----- Pictures -----

bool is_tiff_header(Bytes b) { return magic(b, "II\x2A\x00"sv) || magic(b, "MM\x00\x2A"sv); }
bool is_canon_cr2(Bytes b) {
  return b.size() >= 11 && is_tiff_header(b) && b[8] == 0x43 && b[9] == 0x52 && b[10] == 0x02;
}
bool is_tiff(Bytes b) { return b.size() >= 10 && is_tiff_header(b) && b[8] != 0x43 && b[9] != 0x52; }

// An ISO base media "ftyp" box whose declared size fits the data; gives the
// end of the region in which compatible brands may be looked for.
std::optional<std::size_t> ftyp_brand_end(Bytes b) {
  if (b.size() < 16 || !has_at(b, 4, "ftyp"sv)) return std::nullopt;
  const std::uint32_t box_size = be32(b, 0);
  if (box_size > b.size()) return std::nullopt;
  return std::min<std::size_t>(box_size, b.size());
}

bool has_compatible_brand(Bytes b, std::size_t end, std::string_view brand) {
  for (std::size_t at = 16; at + 4 <= end; at += 4) {
    if (has_at(b, at, brand)) return true;
  }
  return false;
}

bool is_heif(Bytes b) {
  const auto end = ftyp_brand_end(b);
  if (!end) return false;
  if (has_at(b, 8, "heic"sv) || has_at(b, 8, "heix"sv)) return true;
  return (has_at(b, 8, "mif1"sv) || has_at(b, 8, "msf1"sv)) &&
         has_compatible_brand(b, *end, "heic"sv);
}

bool is_avif(Bytes b) {
  const auto end = ftyp_brand_end(b);
  if (!end) return false;
  if (has_at(b, 8, "avif"sv) || has_at(b, 8, "avis"sv)) return true;
  return has_compatible_brand(b, *end, "avif"sv) || has_compatible_brand(b, *end, "avis"sv);
}

bool is_jpeg_xl(Bytes b) {
  return (b.size() >= 3 && magic(b, "\xFF\x0A"sv)) ||
         (b.size() >= 13 && magic(b, "\x00\x00\x00\x0C\x4A\x58\x4C\x20\x0D\x0A\x87\x0A"sv));
}

bool is_djvu(Bytes b) { return b.size() >= 15 && magic(b, "AT&TFORM"sv) && has_at(b, 12, "DJV"sv); }

// ----- Video -----

bool has_ftyp_brand(Bytes b, std::string_view brand) {
  return has_at(b, 4, "ftyp"sv) && has_at(b, 8, brand);
}

bool is_mp4(Bytes b) {
  static constexpr std::array kBrands = {
      "avc1"sv, "dash"sv, "iso2"sv, "iso3"sv, "iso4"sv, "iso5"sv, "iso6"sv, "isom"sv,
      "mmp4"sv, "mp41"sv, "mp42"sv, "mp4v"sv, "mp71"sv, "MSNV"sv, "NDAS"sv, "NDSC"sv,
      "NDSH"sv, "NDSM"sv, "NDSP"sv, "NDSS"sv, "NDXC"sv, "NDXH"sv, "NDXM"sv, "NDXP"sv,
      "NDXS"sv, "F4V "sv, "F4P "sv,
  };
  return std::ranges::any_of(kBrands, [&](std::string_view brand) { return has_ftyp_brand(b, brand); });
}

bool is_m4v(Bytes b) {
  return has_ftyp_brand(b, "M4V "sv) || has_ftyp_brand(b, "M4VH"sv) || has_ftyp_brand(b, "M4VP"sv);
}

// The DocType element (ID 42 82) of an EBML header, looked for in the first
// bytes of the header, where muxers put it.
bool is_ebml_doctype(Bytes b, std::string_view doctype) {
  constexpr std::size_t kWindow = 4096;
  if (!magic(b, "\x1A\x45\xDF\xA3"sv)) return false;
  const std::size_t end = std::min(b.size(), kWindow);
  for (std::size_t at = 4; at + 3 <= end; ++at) {
    if (b[at] != 0x42 || b[at + 1] != 0x82) continue;
    // The element size is a variable-length integer: the position of its
    // first set bit gives its length in bytes.
    const std::uint8_t first = b[at + 2];
    if (first == 0) continue;
    std::size_t width = 1;
    while ((first & (0x80 >> (width - 1))) == 0) ++width;
    if (at + 2 + width > end) continue;
    std::uint64_t size = first & (0xFFu >> width);
    for (std::size_t i = 1; i < width; ++i) size = (size << 8) | b[at + 2 + i];
    if (size == doctype.size() && has_at(b, at + 2 + width, doctype)) return true;
  }
  return false;
}

bool is_quicktime(Bytes b) {
  return has_ftyp_brand(b, "qt  "sv) || has_at(b, 4, "moov"sv) || has_at(b, 4, "mdat"sv) ||
         has_at(b, 4, "wide"sv);
}

bool is_riff_of(Bytes b, std::string_view form) { return magic(b, "RIFF"sv) && has_at(b, 8, form); }

bool is_asf(Bytes b) {
  return magic(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv);
}

bool is_mpeg_stream(Bytes b) { return magic(b, "\x00\x00\x01\xBA"sv) || magic(b, "\x00\x00\x01\xB3"sv); }

// ----- Audio -----

// An ID3v2 tag, or an MPEG audio frame header whose version, layer, bitrate
// and sample-rate fields are not the reserved values (ADTS, whose layer
// field is 0, is left to its own row).
bool is_mpeg_audio(Bytes b) {
  if (magic(b, "ID3"sv)) return true;
  if (b.size() < 3 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const int version = (b[1] >> 3) & 0x03;
  const int layer = (b[1] >> 1) & 0x03;
  const int bitrate = b[2] >> 4;
  const int sample_rate = (b[2] >> 2) & 0x03;
  return version != 1 && layer != 0 && bitrate != 0x0F && sample_rate != 0x03;
}

bool is_opus(Bytes b) { return magic(b, "OggS"sv) && has_at(b, 28, "OpusHead"sv); }
bool is_aiff(Bytes b) { return magic(b, "FORM"sv) && (has_at(b, 8, "AIFF"sv) || has_at(b, 8, "AIFC"sv)); }

// ----- Office documents in compound files -----

constexpr auto kCompoundFileMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv;

// Word, Excel and PowerPoint files are told apart by the first bytes of the
// sector after the compound file header (offset 512), as the usual
// signature catalogues list them.
bool cfb_sector_one_is(Bytes b, std::string_view sig) {
  return magic(b, kCompoundFileMagic) && has_at(b, 512, sig);
}

bool cfb_sector_one_is_fat_with(Bytes b, std::initializer_list<std::uint8_t> kinds,
                                std::initializer_list<std::uint8_t> followers) {
  if (!cfb_sector_one_is(b, "\xFD\xFF\xFF\xFF"sv) || b.size() < 518) return false;
  return std::ranges::find(kinds, b[516]) != kinds.end() &&
         std::ranges::find(followers, b[517]) != followers.end();
}

bool is_doc(Bytes b) { return cfb_sector_one_is(b, "\xEC\xA5\xC1\x00"sv); }
bool is_xls(Bytes b) {
  return cfb_sector_one_is(b, "\x09\x08\x10\x00\x00\x06\x05\x00"sv) ||
         cfb_sector_one_is_fat_with(b, {0x10, 0x1F, 0x22, 0x23, 0x28, 0x29}, {0x00, 0x02});
}
bool is_ppt(Bytes b) {
  return cfb_sector_one_is(b, "\x00\x6E\x1E\xF0"sv) || cfb_sector_one_is(b, "\x0F\x00\xE8\x03"sv) ||
         cfb_sector_one_is(b, "\xA0\x46\x1D\xF0"sv) ||
         cfb_sector_one_is_fat_with(b, {0x0E, 0x1C, 0x43}, {0x00});
}

// ----- Archives and other binaries -----

bool is_cpio(Bytes b) {
  return magic(b, "070707"sv) || magic(b, "070701"sv) || magic(b, "070702"sv) ||
         magic(b, "\xC7\x71"sv) || magic(b, "\x71\xC7"sv);
}

// ----- Text -----

bool is_sniff_white_space(std::uint8_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

std::size_t skip_white_space(Bytes b) {
  std::size_t at = 0;
  while (at < b.size() && is_sniff_white_space(b[at])) ++at;
  return at;
}

// The HTML patterns of the WHATWG MIME sniffing rules: after white space, one
// of the tags below in any ASCII letter case, then a space or a ">".
bool is_html(Bytes b) {
  static constexpr std::array kTags = {
      "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
      "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv,
      "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv,
  };
  const std::size_t start = skip_white_space(b);
  for (std::string_view tag : kTags) {
    if (b.size() - start <= tag.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      std::uint8_t c = b[start + i];
      if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
      same = c == static_cast<std::uint8_t>(tag[i]);
    }
    const std::uint8_t after = b[start + tag.size()];
    if (same && (after == 0x20 || after == 0x3E)) return true;
  }
  return false;
}

bool is_xml(Bytes b) { return has_at(b, skip_white_space(b), "<?xml"sv); }

// ----- The table -----

constexpr std::array<SniffRow, 96> kRows = {{
    {"application/wasm", is_wasm},
    {"application/x-executable", is_elf},
    {"application/vnd.microsoft.portable-executable", is_mz},
    // Same test as the row above, so it never gets to answer; it keeps its
    // place so that the table stays in its published order.
    {"application/vnd.microsoft.portable-executable", is_mz},
    {"application/java", is_java_class},
    {"application/x-llvm", is_llvm_bitcode},
    {"application/x-mach-binary", is_mach_o},
    {"application/vnd.android.dex", is_dex},
    {"application/vnd.android.dey", is_dey},
    {"application/x-x509-ca-cert", is_der_certificate},
    {"application/x-executable", is_coff},
    {"application/x-x509-ca-cert", is_pem},
    {"application/epub+zip",
     [](Bytes b) { return has_fixed_mimetype(b, "application/epub+zip"sv); }},
    {"application/x-mobipocket-ebook", [](Bytes b) { return b.size() >= 68 && has_at(b, 60, "BOOKMOBI"sv); }},
    {"image/jpeg", [](Bytes b) { return magic(b, "\xFF\xD8\xFF"sv); }},
    {"image/jp2", [](Bytes b) { return magic(b, "\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A\x00"sv); }},
    {"image/png", [](Bytes b) { return magic(b, "\x89\x50\x4E\x47"sv); }},
    {"image/gif", [](Bytes b) { return magic(b, "GIF"sv); }},
    {"image/webp", [](Bytes b) { return b.size() >= 12 && has_at(b, 8, "WEBP"sv); }},
    {"image/x-canon-cr2", is_canon_cr2},
    {"image/tiff", is_tiff},
    {"image/bmp", [](Bytes b) { return magic(b, "BM"sv); }},
    {"image/vnd.ms-photo", [](Bytes b) { return magic(b, "\x49\x49\xBC"sv); }},
    {"image/vnd.adobe.photoshop", [](Bytes b) { return magic(b, "8BPS"sv); }},
    {"image/vnd.microsoft.icon", [](Bytes b) { return magic(b, "\x00\x00\x01\x00"sv); }},
    {"image/heif", is_heif},
    {"image/avif", is_avif},
    {"image/jxl", is_jpeg_xl},
    {"image/openraster",
     [](Bytes b) { return b.size() >= 58 && is_zip_local_header(b) && has_at(b, 30, "mimetypeimage/openraster"sv); }},
    {"image/vnd.djvu", is_djvu},
    {"video/mp4", is_mp4},
    {"video/x-m4v", is_m4v},
    {"video/x-matroska", [](Bytes b) { return is_ebml_doctype(b, "matroska"sv); }},
    {"video/webm", [](Bytes b) { return is_ebml_doctype(b, "webm"sv); }},
    {"video/quicktime", is_quicktime},
    {"video/x-msvideo", [](Bytes b) { return is_riff_of(b, "AVI "sv); }},
    {"video/x-ms-wmv", is_asf},
    {"video/mpeg", is_mpeg_stream},
    {"video/x-flv", [](Bytes b) { return magic(b, "FLV\x01"sv); }},
    {"audio/midi", [](Bytes b) { return magic(b, "MThd"sv); }},
    {"audio/mpeg", is_mpeg_audio},
    {"audio/m4a", [](Bytes b) { return has_ftyp_brand(b, "M4A "sv); }},
    {"audio/opus", is_opus},
    {"audio/ogg", [](Bytes b) { return magic(b, "OggS"sv); }},
    {"audio/x-flac", [](Bytes b) { return magic(b, "fLaC"sv); }},
    {"audio/x-wav", [](Bytes b) { return is_riff_of(b, "WAVE"sv); }},
    {"audio/amr", [](Bytes b) { return magic(b, "#!AMR"sv); }},
    {"audio/aac", [](Bytes b) { return magic(b, "\xFF\xF1"sv) || magic(b, "\xFF\xF9"sv); }},
    {"audio/x-aiff", is_aiff},
    {"audio/x-dsf", [](Bytes b) { return magic(b, "DSD "sv); }},
    {"audio/x-ape", [](Bytes b) { return magic(b, "MAC "sv); }},
    {"application/font-woff", [](Bytes b) { return magic(b, "wOFF"sv); }},
    {"application/font-woff", [](Bytes b) { return magic(b, "wOF2"sv); }},
    {"application/font-sfnt", [](Bytes b) { return magic(b, "\x00\x01\x00\x00\x00"sv); }},
    {"application/font-sfnt", [](Bytes b) { return magic(b, "OTTO\x00"sv); }},
    {"application/msword", is_doc},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     [](Bytes b) { return zip_has_entry_under(b, "word/"sv); }},
    {"application/vnd.ms-excel", is_xls},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     [](Bytes b) { return zip_has_entry_under(b, "xl/"sv); }},
    {"application/vnd.ms-powerpoint", is_ppt},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     [](Bytes b) { return zip_has_entry_under(b, "ppt/"sv); }},
    {"application/vnd.oasis.opendocument.text",
     [](Bytes b) { return first_entry_is_mimetype(b, "application/vnd.oasis.opendocument.text"sv); }},
    {"application/vnd.oasis.opendocument.spreadsheet",
     [](Bytes b) { return first_entry_is_mimetype(b, "application/vnd.oasis.opendocument.spreadsheet"sv); }},
    {"application/vnd.oasis.opendocument.presentation",
     [](Bytes b) { return first_entry_is_mimetype(b, "application/vnd.oasis.opendocument.presentation"sv); }},
    // EPUBs whose mimetype entry is not at the fixed offset of the earlier
    // row (it carries an extra field).
    {"application/epub+zip", [](Bytes b) { return first_entry_is_mimetype(b, "application/epub+zip"sv); }},
    {"application/zip", is_zip},
    {"application/x-tar", [](Bytes b) { return has_at(b, 257, "ustar"sv); }},
    {"application/x-par2", [](Bytes b) { return magic(b, "PAR2\x00PKT"sv); }},
    {"application/vnd.rar",
     [](Bytes b) { return magic(b, "Rar!\x1A\x07\x00"sv) || magic(b, "Rar!\x1A\x07\x01\x00"sv); }},
    {"application/gzip", [](Bytes b) { return magic(b, "\x1F\x8B\x08"sv); }},
    {"application/x-bzip2", [](Bytes b) { return magic(b, "BZh"sv); }},
    {"application/vnd.bzip3", [](Bytes b) { return magic(b, "BZ3v1"sv); }},
    {"application/x-7z-compressed", [](Bytes b) { return magic(b, "7z\xBC\xAF\x27\x1C"sv); }},
    {"application/x-xz", [](Bytes b) { return magic(b, "\xFD" "7zXZ\x00"sv); }},
    {"application/pdf", [](Bytes b) { return magic(b, "%PDF-"sv); }},
    {"application/x-shockwave-flash",
     [](Bytes b) { return magic(b, "FWS"sv) || magic(b, "CWS"sv) || magic(b, "ZWS"sv); }},
    {"application/rtf", [](Bytes b) { return magic(b, "{\\rtf"sv); }},
    // Arbitrary binary data has no signature to recognise it by; the row
    // keeps its place in the table but accepts nothing, so a picture is never
    // named by it in place of the MIME type that its writer gave.
    {"application/octet-stream", [](Bytes) { return false; }},
    {"application/postscript", [](Bytes b) { return magic(b, "%!"sv); }},
    {"application/vnd.sqlite3", [](Bytes b) { return magic(b, "SQLite format 3\x00"sv); }},
    {"application/x-nintendo-nes-rom", [](Bytes b) { return magic(b, "NES\x1A"sv); }},
    {"application/x-google-chrome-extension", [](Bytes b) { return magic(b, "Cr24"sv); }},
    {"application/vnd.ms-cab-compressed", [](Bytes b) { return magic(b, "MSCF"sv) || magic(b, "ISc("sv); }},
    {"application/vnd.debian.binary-package", [](Bytes b) { return magic(b, "!<arch>\ndebian"sv); }},
    {"application/x-unix-archive", [](Bytes b) { return magic(b, "!<arch>"sv); }},
    {"application/x-compress", [](Bytes b) { return magic(b, "\x1F\xA0"sv) || magic(b, "\x1F\x9D"sv); }},
    {"application/x-lzip", [](Bytes b) { return magic(b, "LZIP"sv); }},
    {"application/x-rpm", [](Bytes b) { return magic(b, "\xED\xAB\xEE\xDB"sv); }},
    {"application/dicom", [](Bytes b) { return has_at(b, 128, "DICM"sv); }},
    {"application/zstd", [](Bytes b) { return magic(b, "\x28\xB5\x2F\xFD"sv); }},
    {"application/x-lz4", [](Bytes b) { return magic(b, "\x04\x22\x4D\x18"sv); }},
    {"application/x-ole-storage", [](Bytes b) { return magic(b, kCompoundFileMagic); }},
    {"application/x-cpio", is_cpio},
    {"text/html", is_html},
    {"text/xml", is_xml},
    {"text/x-shellscript", [](Bytes b) { return magic(b, "#!"sv); }},
}};

}  // namespace

std::span<const SniffRow> sniff_rows() { return kRows; }

std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  for (const SniffRow& row : kRows) {
    if (row.accepts(bytes)) return row.mime;
  }
  return std::nullopt;
}

}  // namespace audio
