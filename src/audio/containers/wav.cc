// WAV: a RIFF container of form type "WAVE", sizes little-endian. Its tags
// are the ID3v2 tag of the first "ID3 " or "id3 " chunk and the first
// "LIST" chunk of type "INFO"; every other chunk keeps its bytes and its
// place. An empty ID3v2 tag removes the ID3 chunks; an INFO list without
// entries removes the list.
#include "../tags/riff_info.h"
#include "riff.h"
#include "rows.h"

namespace audio::containers {

namespace {

constexpr bool kBigEndian = false;

std::expected<void, TagError> check_wave(const riff::Header& header) {
  if (header.name() != "RIFF") {
    return std::unexpected(
        TagError::format_error(AudioFormat::WAV, "WAV file doesn't contain a RIFF chunk"));
  }
  if (header.form_type() != "WAVE") {
    return std::unexpected(
        TagError::format_error(AudioFormat::WAV, "Found RIFF file, format is not WAVE"));
  }
  return {};
}

// The INFO list that the tag is read from and written to: the first "LIST"
// chunk of type "INFO" within the allocation limit. A larger one is never
// read, so it is left as it is.
std::expected<std::optional<riff::Chunk>, IoError> find_info_list(ByteSource& source,
                                                                  const riff::ChunkList& list) {
  for (const riff::Chunk& chunk : list.chunks) {
    if (chunk.name() != "LIST" || chunk.size < 4 || chunk.size > kAllocationLimit) continue;
    auto type = source.read_at(chunk.data_at(), 4);
    if (!type) return std::unexpected(type.error());
    if (has_signature(*type, 0, "INFO")) return chunk;
  }
  return std::nullopt;
}

std::expected<ParsedAudio, ParseError> parse_wav(ByteSource& source) {
  auto fail = [](const IoError& error) {
    return std::unexpected(ParseError::io(error));
  };
  auto list = riff::chunks_for_reading(source, kBigEndian, check_wave);
  if (!list) return std::unexpected(list.error());
  ParsedAudio parsed{AudioFormat::WAV, {}};
  if (auto id3 = riff::first_id3_tag(source, *list)) parsed.tags.push_back(std::move(*id3));
  auto info = find_info_list(source, *list);
  if (!info) return fail(info.error());
  if (*info) {
    auto data = riff::read_data(source, **info);
    if (!data) return fail(data.error());
    if (*data && (*data)->size() >= 4) {
      GenericTag tag = riff_info::parse(ByteSpan(**data).subspan(4));
      // A list whose sub-chunks give nothing stays as it is.
      if (!tag.empty()) parsed.tags.push_back(std::move(tag));
    }
  }
  return parsed;
}

// The new list replaces the old one where it is, or goes to the end of the
// RIFF data.
std::expected<Splices, TagError> write_info(ByteSource& content, const GenericTag& tag,
                                            const WriteSettings&) {
  auto form = riff::open_form(content, kBigEndian, check_wave, riff::SizeRule::Strict);
  if (!form) return std::unexpected(form.error());
  auto old = find_info_list(content, form->list);
  if (!old) return std::unexpected(TagError::io_error(old.error()));
  auto data = riff_info::render(tag);
  if (!data) return std::unexpected(data.error());
  Bytes chunk;
  if (!data->empty()) {
    auto made = riff::make_chunk("LIST", *data, kBigEndian);
    if (!made) return std::unexpected(made.error());
    chunk = std::move(*made);
  }
  std::vector<riff::Chunk> cut;
  if (*old) cut.push_back(**old);
  return riff::rebuild(*form, cut, std::move(chunk), riff::Placement::InPlaceOfFirst);
}

constexpr TagPlacement kTags[] = {
    {TagFormat::ID3v2, riff::id3_chunk_writer<kBigEndian, check_wave>},
    {TagFormat::RIFFInfo, write_info}};

}  // namespace

const Container kWavContainer = {AudioFormat::WAV, "Wav", TagFormat::ID3v2, kTags, parse_wav};

}  // namespace audio::containers
