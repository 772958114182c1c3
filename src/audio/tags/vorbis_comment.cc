/*
 * Reads and writes the body of a Vorbis comment: a vendor string, a field count and then
 * NAME=value fields, each with a little-endian 32-bit length in front. Parsing checks the count
 * against the bytes left before it loops, then turns each field into an entry or, if the caller
 * asks for it, a picture decoded from base64. Rendering writes the count before the fields, so
 * field_count and the loops in render must agree on what is written.
 */
#include "vorbis_comment.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "../base64.h"
#include "../byte_source.h"
#include "../text_encoding.h"
#include "flac_picture.h"

namespace audio::vorbis_comment {

namespace {

// Real tags hold dozens of fields. A body of millions of tiny fields would
// cost far more memory as entries than as bytes, so a count above this is
// taken for damage.
constexpr std::size_t kMaxFields =
    kAllocationLimit / (2 * std::max(sizeof(TagEntry), sizeof(TagPicture)));

// A free key is its own field name. nullopt means that the key table has no field for the key;
// field_count and render both leave such an entry out.
std::optional<std::string_view> field_name(const TagEntry& entry) {
  if (const std::string* free = entry.key.free_name()) return *free;
  return field_for_key(TagFormat::VorbisComment, std::get<GenericKey>(entry.key.value));
}

// The result points into `entry` and is valid only as long as the entry is.
ByteSpan value_bytes(const TagEntry& entry) {
  struct Visit {
    ByteSpan operator()(const std::string& text) const { return as_bytes(text); }
    ByteSpan operator()(const Locator& locator) const { return as_bytes(locator.url); }
    ByteSpan operator()(const std::vector<std::uint8_t>& bytes) const { return bytes; }
  };
  return std::visit(Visit{}, entry.value);
}

EntryValue value_of(ByteSpan value, bool free_name) {
  if (is_valid_utf8(value)) return std::string(as_chars(value));
  // A field of the key table is shown to the user: replace what cannot be
  // shown, as long as the text stays within the limit. Any other field is
  // written back as the file had it.
  if (!free_name && sanitized_utf8_size(value) <= kAllocationLimit) return sanitize_utf8(value);
  return std::vector<std::uint8_t>(value.begin(), value.end());
}

// Both bad base64 and a bad picture block give nullopt, not an error. parse then keeps the field
// as an ordinary entry, so its contents are not lost.
std::optional<TagPicture> picture_of(ByteSpan value) {
  auto body = base64::decode(as_chars(value));
  if (!body) return std::nullopt;
  auto picture = flac_picture::parse(*body);
  if (!picture) return std::nullopt;
  return std::move(*picture);
}

bool fits32(std::uint64_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

std::expected<Comments, ParseError> parse(ByteSpan body, bool pictures_in_fields) {
  Reader r(body);
  auto vendor_length = r.le32();
  if (!vendor_length) return std::unexpected(ParseError{"comment body too short"});
  auto vendor = r.take(*vendor_length);
  if (!vendor) return std::unexpected(ParseError{"vendor string runs past the body"});
  auto count = r.le32();
  if (!count) return std::unexpected(ParseError{"comment count missing"});
  // Every field takes at least its 4-byte length.
  if (std::uint64_t{*count} * 4 > r.remaining()) {
    return std::unexpected(ParseError{"comment count runs past the body"});
  }
  // The earlier check ties the count to the size of the body, but a large body could still pass it
  // with millions of empty fields; this one limits the memory for entries.
  if (*count > kMaxFields) return std::unexpected(ParseError{"too many comments"});

  Comments out;
  out.vendor = std::string(as_chars(*vendor));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto length = r.le32();
    if (!length) return std::unexpected(ParseError{"comment runs past the body"});
    auto field = r.take(*length);
    if (!field) return std::unexpected(ParseError{"comment runs past the body"});
    const std::string_view text = as_chars(*field);
    // The first equals sign ends the name, so "A=B=C" has the value "B=C". A field without one is
    // skipped and does not fail the parse.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    const ByteSpan value = field->subspan(equals + 1);
    if (pictures_in_fields && ascii_iequals(name, kPictureField)) {
      if (auto picture = picture_of(value)) {
        out.tag.pictures.push_back(std::move(*picture));
        continue;
      }
    }
    std::optional<GenericKey> generic = key_for_field(TagFormat::VorbisComment, name);
    TagKey key = generic ? TagKey(*generic) : TagKey(std::string(name));
    out.tag.entries.push_back(TagEntry{std::move(key), value_of(value, !generic), "XXX", {}});
  }
  return out;
}

// Must count exactly the fields that render writes, since a reader trusts this number to find the
// end of the list. A change to what render skips has to be made here too.
std::size_t field_count(const GenericTag& tag, bool pictures_in_fields) {
  std::size_t n = static_cast<std::size_t>(
      std::count_if(tag.entries.begin(), tag.entries.end(),
                    [](const TagEntry& e) { return field_name(e).has_value(); }));
  return pictures_in_fields ? n + tag.pictures.size() : n;
}

std::expected<Bytes, TagError> render(const GenericTag& tag, std::string_view vendor,
                                      bool pictures_in_fields) {
  const auto too_large = [] { return std::unexpected(TagError::of(TagError::Kind::TooLarge)); };
  // A vendor string that is not valid UTF-8 is replaced by an empty one, and rendering goes on.
  if (!is_valid_utf8(as_bytes(vendor))) vendor = {};
  if (!fits32(vendor.size())) return too_large();
  const std::size_t count = field_count(tag, pictures_in_fields);
  if (!fits32(count)) return too_large();

  Bytes out;
  put_le32(out, static_cast<std::uint32_t>(vendor.size()));
  put_text(out, vendor);
  put_le32(out, static_cast<std::uint32_t>(count));
  const auto put_field = [&](std::string_view name, ByteSpan value) {
    // The length covers the name, the equals sign and the value: TITLE=Song gives 5 + 1 + 4 = 10.
    // The sum is made in 64 bits so that it can be tested before it is narrowed.
    const std::uint64_t length = std::uint64_t{name.size()} + 1 + value.size();
    if (!fits32(length)) return false;
    put_le32(out, static_cast<std::uint32_t>(length));
    put_text(out, name);
    out.push_back('=');
    put_bytes(out, value);
    return true;
  };
  for (const TagEntry& entry : tag.entries) {
    auto name = field_name(entry);
    if (name && !put_field(*name, value_bytes(entry))) return too_large();
  }
  if (pictures_in_fields) {
    for (const TagPicture& picture : tag.pictures) {
      // Estimates the field length before the picture is rendered and encoded, so an oversized one
      // costs no memory. The estimate is never below the real base64 length: 10 bytes give 3 * 4 +
      // 4 = 16, which is exact, and 9 bytes give 16 where 12 are needed.
      if (!fits32(flac_picture::rendered_size(picture) / 3 * 4 + 4 + kPictureField.size() + 1)) {
        return too_large();
      }
      const std::string encoded = base64::encode(flac_picture::render(picture));
      if (!put_field(kPictureField, as_bytes(encoded))) return too_large();
    }
  }
  return out;
}

}  // namespace audio::vorbis_comment
