/*
 * Converts between AIFF text chunks and the entries of a GenericTag. Single-text chunks become one
 * entry each, while a "COMT" chunk becomes one comment entry per comment, marked by its
 * description. The stamps of those comments have no place in an entry, so they are kept end to end
 * in an opaque item, in entry order. Rendering pairs them up again by position, so reordering or
 * removing "COMT" entries without their stamps shifts the pairing.
 */
#include "aiff_text.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "iff_chunk.h"
#include "riff_info.h"

namespace audio::aiff_text {

namespace {

constexpr std::array<std::string_view, 4> kSingleTextChunks = {"NAME", "AUTH", "(c) ", "ANNO"};
constexpr std::size_t kStampSize = 6;  // time stamp and marker of one comment
constexpr std::size_t kMaxComments = std::numeric_limits<std::uint16_t>::max();

// The length field of a comment has 16 bits: a text of 65535 bytes passes, one of 65536 does not
// and is left to the ordinary key lookup in render().
bool is_comment_of_comt(const TagEntry& entry) {
  return entry.key.is(GenericKey::CommentKey) && entry.description == kCommentsChunk &&
         entry.text() != nullptr &&
         entry.text()->size() <= std::numeric_limits<std::uint16_t>::max();
}

// The reference points into tag.opaque, so it holds only until that vector next grows.
OpaqueItem& stamps_of(GenericTag& tag) {
  auto it = std::find_if(tag.opaque.begin(), tag.opaque.end(),
                         [](const OpaqueItem& item) { return item.id == kCommentsChunk; });
  if (it != tag.opaque.end()) return *it;
  tag.opaque.push_back(OpaqueItem{std::string(kCommentsChunk), 0, 0, {}});
  return tag.opaque.back();
}

const OpaqueItem* find_stamps(const GenericTag& tag) {
  auto it = std::find_if(tag.opaque.begin(), tag.opaque.end(),
                         [](const OpaqueItem& item) { return item.id == kCommentsChunk; });
  return it == tag.opaque.end() ? nullptr : &*it;
}

// A name with no generic key is kept as a free name, which render() writes back under the same
// chunk name.
TagKey key_of(std::string_view name) {
  auto key = key_for_field(TagFormat::AIFFText, name);
  return key ? TagKey(*key) : TagKey(std::string(name));
}

void read_comments(GenericTag& tag, ByteSpan data) {
  Reader reader(data);
  auto count = reader.be16();
  if (!count) return;
  for (std::uint32_t i = 0; i < *count && tag.entries.size() < riff_info::max_entries(); ++i) {
    auto stamp = reader.take(kStampSize);
    auto length = reader.be16();
    // A truncated chunk ends the reading, but the comments already added stay.
    if (!stamp || !length) return;
    auto text = reader.take(*length);
    if (!text) return;
    if (*length & 1) reader.skip(1);
    auto decoded = riff_info::decode_text(*text);
    // Skipped before the stamp is stored too, so that stamps and entries stay in step.
    if (!decoded) continue;
    tag.entries.push_back(
        TagEntry{GenericKey::CommentKey, std::move(*decoded), "XXX", std::string(kCommentsChunk)});
    put_bytes(stamps_of(tag).body, *stamp);
  }
}

// The "COMT" chunk of the comments, each with its stamp (zeros when the
// opaque item has none for it).
std::expected<void, TagError> put_comments(Bytes& out, const GenericTag& tag) {
  const OpaqueItem* stamps = find_stamps(tag);
  Bytes data;
  // Placeholder for the count, filled in once the loop knows how many comments were written.
  put_be16(data, 0);
  std::size_t index = 0;  // among the entries described "COMT"
  std::uint16_t count = 0;
  for (const TagEntry& entry : tag.entries) {
    if (!entry.key.is(GenericKey::CommentKey) || entry.description != kCommentsChunk) continue;
    // Advances even for an entry skipped below, so later ones keep their own stamps: the third
    // "COMT" entry reads bytes 12 to 17.
    const std::size_t at = kStampSize * index++;
    if (!is_comment_of_comt(entry) || count == kMaxComments) continue;
    if (stamps != nullptr && stamps->body.size() >= at + kStampSize) {
      put_bytes(data, ByteSpan(stamps->body).subspan(at, kStampSize));
    } else {
      data.insert(data.end(), kStampSize, 0);
    }
    const std::string& text = *entry.text();
    put_be16(data, static_cast<std::uint16_t>(text.size()));
    put_text(data, text);
    // The pad byte is not counted in the length: "abc" is stored as length 3, three bytes and a
    // zero.
    if (text.size() & 1) data.push_back(0);
    ++count;
  }
  data[0] = static_cast<std::uint8_t>(count >> 8);
  data[1] = static_cast<std::uint8_t>(count);
  return iff::put_chunk(out, kCommentsChunk, {data}, /*big_endian=*/true);
}

}  // namespace

bool is_text_chunk(std::string_view name) {
  return name == kCommentsChunk || std::find(kSingleTextChunks.begin(), kSingleTextChunks.end(),
                                             name) != kSingleTextChunks.end();
}

void read_chunk(GenericTag& tag, std::string_view name, ByteSpan data) {
  if (name == kCommentsChunk) {
    read_comments(tag, data);
    return;
  }
  if (!is_text_chunk(name) || tag.entries.size() >= riff_info::max_entries()) return;
  auto text = riff_info::decode_text(data);
  if (!text) return;
  tag.entries.push_back(TagEntry{key_of(name), std::move(*text)});
}

std::expected<Bytes, TagError> render(const GenericTag& tag) {
  Bytes out;
  bool comments_written = false;
  for (const TagEntry& entry : tag.entries) {
    const std::string* text = entry.text();
    if (text == nullptr) continue;
    if (is_comment_of_comt(entry)) {
      // The first such entry writes the chunk for all of them, so later ones add nothing.
      if (!comments_written) {
        if (auto put = put_comments(out, tag); !put) return std::unexpected(put.error());
        comments_written = true;
      }
      continue;
    }
    std::optional<std::string_view> name;
    if (const std::string* free = entry.key.free_name()) {
      // "COMT" is refused as a free name because its body needs a count and stamps, not bare text.
      if (is_text_chunk(*free) && *free != kCommentsChunk) name = *free;
    } else {
      name = field_for_key(TagFormat::AIFFText, std::get<GenericKey>(entry.key.value));
    }
    if (!name) continue;
    if (auto put = iff::put_chunk(out, *name, {as_bytes(*text)}, true); !put) {
      return std::unexpected(put.error());
    }
  }
  return out;
}

}  // namespace audio::aiff_text
