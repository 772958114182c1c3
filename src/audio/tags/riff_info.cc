#include "riff_info.h"

#include "../byte_source.h"
#include "../text_encoding.h"
#include "iff_chunk.h"

namespace audio::riff_info {

namespace {

constexpr std::size_t kIdSize = 4;

// The sub-chunk name of an entry: the key table's for a generic key, the
// free key itself when it can be one.
std::optional<std::string_view> sub_chunk_name(const TagEntry& entry) {
  if (const std::string* free = entry.key.free_name()) {
    if (free->size() != kIdSize) return std::nullopt;
    return *free;
  }
  return field_for_key(TagFormat::RIFFInfo, std::get<GenericKey>(entry.key.value));
}

}  // namespace

std::optional<std::string> decode_text(ByteSpan bytes) {
  while (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
  if (is_valid_utf8(bytes)) return std::string(as_chars(bytes));
  if (latin1_utf8_size(bytes) > kAllocationLimit) return std::nullopt;
  return latin1_to_utf8(bytes);
}

std::size_t max_entries() {
  // Twice the entry size: a growing vector may hold twice what it uses.
  return static_cast<std::size_t>(kAllocationLimit / (2 * sizeof(TagEntry)));
}

GenericTag parse(ByteSpan body) {
  GenericTag tag(TagFormat::RIFFInfo);
  Reader reader(body);
  while (tag.entries.size() < max_entries()) {
    auto id = reader.take(kIdSize);
    auto size = reader.le32();
    if (!id || !size) break;
    auto data = reader.take(*size);
    if (!data) break;
    if (*size & 1) reader.skip(1);  // the last sub-chunk may lack its pad
    auto text = decode_text(*data);
    if (!text) continue;
    std::string_view name = as_chars(*id);
    auto key = key_for_field(TagFormat::RIFFInfo, name);
    tag.entries.push_back(
        TagEntry{key ? TagKey(*key) : TagKey(std::string(name)), std::move(*text)});
  }
  return tag;
}

std::expected<Bytes, TagError> render(const GenericTag& tag) {
  Bytes subs;
  for (const TagEntry& entry : tag.entries) {
    const std::string* text = entry.text();
    auto name = sub_chunk_name(entry);
    if (text == nullptr || !name) continue;
    static constexpr std::uint8_t kNul[] = {0};
    auto put = iff::put_chunk(subs, *name, {as_bytes(*text), kNul}, /*big_endian=*/false);
    if (!put) return std::unexpected(put.error());
  }
  if (subs.empty()) return Bytes{};
  Bytes out;
  out.reserve(kIdSize + subs.size());
  put_text(out, "INFO");
  put_bytes(out, subs);
  return out;
}

}  // namespace audio::riff_info
