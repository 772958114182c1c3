/*
 * Converts between a FLAC picture body and a TagPicture, and reads image dimensions from the pixel
 * data's own header. parse walks the body once, front to back, and stops at the first field that
 * does not fit. render_to writes the same fields in the same order, and render wraps it with a
 * buffer sized by rendered_size. When a picture carries no geometry, render_to asks
 * image_geometry, which tries one small header reader per image format. The functions share no
 * state beyond their arguments.
 */
#include "flac_picture.h"

#include <array>
#include <string_view>

#include "../byte_source.h"
#include "../text_encoding.h"

namespace audio::flac_picture {

namespace {

// Type, MIME length, description length, four numbers, data length.
constexpr std::uint64_t kFixedSize = 8 * 4;

// rendered_size and render_to both take the MIME text from here, so the size announced and the
// bytes written agree. No MIME gives an empty view, which is stored as length 0.
std::string_view mime_of(const TagPicture& picture) {
  return picture.mime ? picture_mime_text(*picture.mime) : std::string_view();
}

// The view borrows from the picture, which must stay alive and unchanged while the view is used.
std::string_view description_of(const TagPicture& picture) {
  return picture.description ? std::string_view(*picture.description) : std::string_view();
}

// ----- Image headers -----

std::optional<PictureGeometry> png_geometry(ByteSpan data) {
  static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Reader r(data);
  auto signature = r.take(kSignature.size());
  if (!signature || !std::equal(signature->begin(), signature->end(), kSignature.begin())) {
    return std::nullopt;
  }
  // IHDR must come first and hold exactly 13 bytes: width 4, height 4, bit depth, colour type and
  // three more single bytes.
  auto length = r.be32();
  if (!length || *length != 13 || !r.consume("IHDR")) return std::nullopt;
  auto width = r.be32();
  auto height = r.be32();
  auto bit_depth = r.u8();
  auto colour_type = r.u8();
  // Skips the last three IHDR bytes and the 4-byte CRC, which leaves the reader at the next chunk,
  // where the palette walk below has to start.
  if (!width || !height || !bit_depth || !colour_type || !r.skip(3 + 4)) return std::nullopt;
  PictureGeometry g{*width, *height, 0, 0};
  // Depth is bits per pixel, not per channel: 8-bit RGB gives 8 * 3 = 24, and 8-bit RGB with alpha
  // gives 32.
  switch (*colour_type) {
    case 0: g.depth = *bit_depth; break;      // grey
    case 2: g.depth = *bit_depth * 3u; break; // RGB
    case 4: g.depth = *bit_depth * 2u; break; // grey and alpha
    case 6: g.depth = *bit_depth * 4u; break; // RGB and alpha
    case 3: {
      // Indexed: the palette entries are 8-bit RGB whatever the index
      // width; the colour count is the palette's length. PLTE must come
      // before the image data, so a short walk finds it.
      g.depth = 24;
      // Bounded so that a file of many tiny chunks cannot prolong the walk. Ending without a PLTE
      // leaves the colour count at 0, and the geometry is still returned.
      for (int chunk = 0; chunk < 64; ++chunk) {
        auto size = r.be32();
        auto type = r.take(4);
        if (!size || !type || as_chars(*type) == "IDAT") break;
        if (as_chars(*type) == "PLTE") {
          // Three bytes per palette entry: a PLTE of 768 bytes means 256 colours.
          g.colours = *size / 3;
          break;
        }
        // Steps over the chunk data and its CRC. The sum is made in 64 bits because a size near
        // 0xFFFFFFFF plus 4 would wrap in 32.
        if (!r.skip(std::uint64_t{*size} + 4)) break;
      }
      break;
    }
    default: return std::nullopt;
  }
  return g;
}

// Steps from segment to segment until a frame header turns up, since segments of any length, such
// as embedded metadata, may stand before it.
std::optional<PictureGeometry> jpeg_geometry(ByteSpan data) {
  Reader r(data);
  if (!r.consume("\xFF\xD8")) return std::nullopt;
  while (true) {
    auto marker_start = r.u8();
    if (!marker_start || *marker_start != 0xFF) return std::nullopt;
    auto marker = r.u8();
    while (marker && *marker == 0xFF) marker = r.u8();  // fill bytes
    if (!marker) return std::nullopt;
    // Markers without a segment: TEM, RST0-7, SOI.
    if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD8)) continue;
    if (*marker == 0xD9 || *marker == 0xDA) return std::nullopt;  // no frame header before the scan
    auto length = r.be16();
    // The length counts its own two bytes, so a value below 2 is invalid and would make the
    // subtraction in the skip below wrap.
    if (!length || *length < 2) return std::nullopt;
    // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditioning).
    const bool frame_header = *marker >= 0xC0 && *marker <= 0xCF && *marker != 0xC4 &&
                              *marker != 0xC8 && *marker != 0xCC;
    if (frame_header) {
      auto precision = r.u8();
      // JPEG stores the height before the width, the reverse of PictureGeometry.
      auto height = r.be16();
      auto width = r.be16();
      auto components = r.u8();
      if (!precision || !height || !width || !components) return std::nullopt;
      // Bits per sample times components: 8 * 3 = 24 for ordinary colour. Colour count 0 means the
      // image is not indexed.
      return PictureGeometry{*width, *height, std::uint32_t{*precision} * *components, 0};
    }
    if (!r.skip(*length - 2u)) return std::nullopt;
  }
}

std::optional<PictureGeometry> gif_geometry(ByteSpan data) {
  Reader r(data);
  if (!r.consume("GIF87a") && !r.consume("GIF89a")) return std::nullopt;
  auto width = r.le16();
  auto height = r.le16();
  auto flags = r.u8();
  if (!width || !height || !flags) return std::nullopt;
  const bool colour_table = (*flags & 0x80) != 0;
  // Bits 4 to 6 hold the bits per primary colour less one, and bits 0 to 2 the table size exponent
  // less one. Flags 0xF7 give (7 + 1) * 3 = 24 bits and 1 << 8 = 256 colours.
  return PictureGeometry{*width, *height, ((*flags >> 4 & 7u) + 1) * 3,
                         colour_table ? 1u << ((*flags & 7u) + 1) : 0u};
}

std::optional<PictureGeometry> bmp_geometry(ByteSpan data) {
  Reader r(data);
  // The 12 bytes are the rest of the 14-byte file header; the info header, led by its own size,
  // follows.
  if (!r.consume("BM") || !r.skip(12)) return std::nullopt;
  auto header_size = r.le32();
  if (!header_size) return std::nullopt;
  if (*header_size == 12) {  // OS/2 core header: 16-bit sizes
    auto width = r.le16();
    auto height = r.le16();
    auto planes = r.le16();
    auto bits = r.le16();
    if (!width || !height || !planes || !bits) return std::nullopt;
    // Only depths up to 8 bits use a palette. The test also keeps the shift count small for any
    // stored depth.
    return PictureGeometry{*width, *height, *bits, *bits <= 8 ? 1u << *bits : 0u};
  }
  if (*header_size < 40) return std::nullopt;
  auto width = r.le32();
  auto height = r.le32();
  auto planes = r.le16();
  auto bits = r.le16();
  auto compression = r.le32();
  // Passes the image size and the two resolution fields to reach the count of colours used.
  if (!width || !height || !planes || !bits || !compression || !r.skip(4 + 4 + 4)) return std::nullopt;
  auto used = r.le32();
  if (!used) return std::nullopt;
  // The height is negative for an image stored top-down.
  const std::int32_t signed_height = static_cast<std::int32_t>(*height);
  // Negated as unsigned, since negating the smallest int32 would overflow. A stored 0xFFFFFF9C
  // (-100) gives 100 rows.
  const std::uint32_t rows = signed_height < 0 ? 0u - *height : *height;
  std::uint32_t colours = 0;
  // A used count of 0 stands for the full palette, so 4 bits give 16 colours.
  if (*bits <= 8) colours = *used != 0 ? *used : 1u << *bits;
  return PictureGeometry{*width, rows, *bits, colours};
}

}  // namespace

std::optional<PictureGeometry> image_geometry(ByteSpan data) {
  // The signatures exclude one another, so the order does not affect the result. A reader that
  // knows its signature but finds a bad header also returns nullopt, and the rest then reject the
  // data.
  for (auto reader : {png_geometry, jpeg_geometry, gif_geometry, bmp_geometry}) {
    if (auto g = reader(data)) return g;
  }
  return std::nullopt;
}

std::expected<TagPicture, ParseError> parse(ByteSpan body) {
  Reader r(body);
  auto fail = [](const char* why) { return std::unexpected(ParseError{why}); };
  // A 32-bit length and that many bytes.
  auto sized = [&r]() -> std::optional<ByteSpan> {
    auto length = r.be32();
    return length ? r.take(*length) : std::nullopt;
  };
  auto type = r.be32();
  if (!type) return fail("picture block too short");
  auto mime = sized();
  if (!mime) return fail("picture MIME runs past the block");
  auto description = sized();
  if (!description) return fail("picture description runs past the block");
  // The body is within the allocation limit; its text, once invalid UTF-8
  // is replaced, need not be.
  if (sanitized_utf8_size(*description) > kAllocationLimit) return fail("picture description too large");
  PictureGeometry geometry;
  // The order of the pointers is the stored order of the four words; render_to writes them in the
  // same one.
  for (std::uint32_t* field : {&geometry.width, &geometry.height, &geometry.depth, &geometry.colours}) {
    auto v = r.be32();
    if (!v) return fail("picture block too short");
    *field = *v;
  }
  auto data = sized();
  if (!data) return fail("picture data runs past the block");

  TagPicture picture;
  // The range is checked before the cast so that a large type becomes Other instead of being cut
  // to its low byte: 259 would otherwise turn into 3.
  picture.role = *type <= 255 ? static_cast<PictureRole>(*type) : kRoleOther;
  // MIME texts are ASCII; anything else is kept as the text it decodes to.
  if (!mime->empty()) picture.mime = picture_mime_from_text(sanitize_utf8(*mime));
  if (!description->empty()) picture.description = sanitize_utf8(*description);
  // Set even when all four numbers are 0, so rendering a parsed picture repeats its stored zeros
  // and does not consult the image header.
  picture.geometry = geometry;
  picture.data = copy_of(*data);
  return picture;
}

// A picture with "image/png", no description and 100 data bytes takes 32 + 9 + 0 + 100 = 141
// bytes. A field added to render_to must be counted here too.
std::uint64_t rendered_size(const TagPicture& picture) {
  return kFixedSize + mime_of(picture).size() + description_of(picture).size() + picture.data.size();
}

Bytes render(const TagPicture& picture) {
  Bytes out;
  out.reserve(rendered_size(picture));
  render_to(out, picture);
  return out;
}

void render_to(Bytes& out, const TagPicture& picture) {
  const std::string_view mime = mime_of(picture);
  const std::string_view description = description_of(picture);
  // Stored geometry wins over what the image says; the image header is read only when the picture
  // has none.
  const PictureGeometry g = picture.geometry ? *picture.geometry
                                             : image_geometry(picture.data).value_or(PictureGeometry{});
  put_be32(out, picture.role);
  put_be32(out, static_cast<std::uint32_t>(mime.size()));
  put_text(out, mime);
  put_be32(out, static_cast<std::uint32_t>(description.size()));
  put_text(out, description);
  for (std::uint32_t v : {g.width, g.height, g.depth, g.colours}) put_be32(out, v);
  put_be32(out, static_cast<std::uint32_t>(picture.data.size()));
  put_bytes(out, picture.data);
}

}  // namespace audio::flac_picture
