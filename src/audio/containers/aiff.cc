// AIFF and AIFC: an IFF container "FORM" of form type "AIFF" or "AIFC",
// sizes big-endian. Its tags are the ID3v2 tag of the first "ID3 " or
// "id3 " chunk and the text chunks ("NAME", "AUTH", "(c) ", "ANNO",
// "COMT"); every other chunk ("COMM", "SSND", "MARK", ...) keeps its bytes
// and its place. An empty ID3v2 tag removes the ID3 chunks; a text tag
// without entries removes the text chunks.
#include <vector>

#include "../tags/aiff_text.h"
#include "riff.h"
#include "rows.h"

namespace audio::containers {

namespace {

constexpr bool kBigEndian = true;

std::expected<void, TagError> check_aiff(const riff::Header& header) {
  if (header.name() != "FORM" || (header.form_type() != "AIFF" && header.form_type() != "AIFC")) {
    return std::unexpected(TagError::of(TagError::Kind::NoFormat));
  }
  return {};
}

// The text chunks that the tag is read from and written to, in file order:
// as many as fit the allocation limit together. The others are never read,
// so they are left as they are.
std::vector<riff::Chunk> text_chunks(const riff::ChunkList& list) {
  std::vector<riff::Chunk> out;
  std::uint64_t total = 0;
  for (const riff::Chunk& chunk : list.chunks) {
    if (!aiff_text::is_text_chunk(chunk.name()) || chunk.size > kAllocationLimit - total) continue;
    total += chunk.size;
    out.push_back(chunk);
  }
  return out;
}

std::expected<ParsedAudio, ParseError> parse_aiff(ByteSource& source) {
  auto list = riff::chunks_for_reading(source, kBigEndian, check_aiff);
  if (!list) return std::unexpected(list.error());
  ParsedAudio parsed{AudioFormat::AIFF, {}};
  if (auto id3 = riff::first_id3_tag(source, *list)) parsed.tags.push_back(std::move(*id3));
  GenericTag text(TagFormat::AIFFText);
  for (const riff::Chunk& chunk : text_chunks(*list)) {
    auto data = riff::read_data(source, chunk);
    if (!data) return std::unexpected(ParseError::io(data.error()));
    if (*data) aiff_text::read_chunk(text, chunk.name(), **data);
  }
  if (!text.empty()) parsed.tags.push_back(std::move(text));
  return parsed;
}

// The new text chunks take the place of the earliest old one, or go to the
// end of the FORM data when there is none; the other old ones are cut.
// The FORM size is made true: where it claimed more than the content
// holds, it becomes what the content holds.
std::expected<Splices, TagError> write_text(ByteSource& content, const GenericTag& tag,
                                            const WriteSettings&) {
  auto form = riff::open_form(content, kBigEndian, check_aiff, riff::SizeRule::Lenient);
  if (!form) return std::unexpected(form.error());
  auto chunks = aiff_text::render(tag);
  if (!chunks) return std::unexpected(chunks.error());
  return riff::rebuild(*form, text_chunks(form->list), std::move(*chunks),
                       riff::Placement::InPlaceOfFirst);
}

constexpr TagPlacement kTags[] = {
    {TagFormat::ID3v2, riff::id3_chunk_writer<kBigEndian, check_aiff>},
    {TagFormat::AIFFText, write_text}};

}  // namespace

const Container kAiffContainer = {AudioFormat::AIFF, "Aiff", TagFormat::ID3v2, kTags, parse_aiff};

}  // namespace audio::containers
