// Fuzzes the WAV and AIFF chunk containers: the walk, the INFO list and
// text chunk codecs, and every writer of the two containers over hostile
// content. Input that does not open with "RIFF" or "FORM" is given a
// container header, its first byte choosing which, so that the walk is
// reached without the fuzzer having to find the signatures. Checked: the
// walk stays inside its end; a parse of a valid header never fails; the
// codecs' output is their own fixed point; a writer that succeeds leaves
// content that detects and parses as before, whose container size is true,
// whose tag reads back as written, and that a second pass leaves alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio/containers/riff.h"
#include "audio/detect.h"
#include "audio/engine.h"
#include "audio/layout.h"
#include "audio/tags/aiff_text.h"
#include "audio/tags/id3v2.h"
#include "audio/tags/riff_info.h"
#include "fuzz_check.h"

namespace {

namespace riff = audio::containers::riff;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t size_field(const Bytes& content, bool big_endian) {
  return big_endian ? audio::load_be32(std::span(content).subspan(4))
                    : audio::load_le32(std::span(content).subspan(4));
}

// The input as a whole file: as it is when it has a container header,
// otherwise behind one whose size covers it.
Bytes as_file(std::span<const std::uint8_t> input, bool& big_endian) {
  if (input.size() >= 12 && audio::has_signature(input, 0, "RIFF")) {
    big_endian = false;
    return Bytes(input.begin(), input.end());
  }
  if (input.size() >= 12 && audio::has_signature(input, 0, "FORM")) {
    big_endian = true;
    return Bytes(input.begin(), input.end());
  }
  big_endian = !input.empty() && (input[0] & 1);
  if (!input.empty()) input = input.subspan(1);
  Bytes file;
  audio::put_text(file, big_endian ? "FORM" : "RIFF");
  const auto size = static_cast<std::uint32_t>(4 + input.size());
  if (big_endian) {
    audio::put_be32(file, size);
  } else {
    audio::put_le32(file, size);
  }
  audio::put_text(file, big_endian ? "AIFF" : "WAVE");
  audio::put_bytes(file, input);
  return file;
}

void check_walk(const Bytes& file, bool big_endian) {
  audio::MemorySource source(file);
  const std::uint64_t end =
      std::min<std::uint64_t>(std::uint64_t{size_field(file, big_endian)} + 8, file.size());
  auto list = riff::list_chunks(source, big_endian, end);
  check(list.has_value());
  check(list->chunks.size() <= riff::kMaxChunks);
  std::uint64_t at = riff::kHeaderSize;
  for (const riff::Chunk& c : list->chunks) {
    check(c.at == at);
    check(c.data_at() + c.available <= end);
    check(c.available <= c.size);
    at = c.data_at() + c.size + (c.size & 1);
  }
  // One past the end at most (an odd last chunk without its pad), or where
  // the walk starts when the container cannot even hold its form type.
  check(list->next <= std::max<std::uint64_t>(end + 1, riff::kHeaderSize));
}

// The codecs alone: what they write reads back and writes the same bytes.
void check_codecs(std::span<const std::uint8_t> input) {
  audio::GenericTag info = audio::riff_info::parse(input);
  auto rendered = audio::riff_info::render(info);
  check(rendered.has_value());
  if (!rendered->empty()) {
    check(audio::has_signature(*rendered, 0, "INFO"));
    auto again = audio::riff_info::render(audio::riff_info::parse(std::span(*rendered).subspan(4)));
    check(again.has_value() && *again == *rendered);
  }

  // The input as a run of text chunks (big-endian, as in AIFF).
  audio::GenericTag text(audio::TagFormat::AIFFText);
  audio::Reader reader(input);
  while (auto name = reader.take(4)) {
    auto size = reader.be32();
    if (!size) break;
    auto data = reader.take(std::min<std::uint64_t>(*size, reader.remaining()));
    audio::aiff_text::read_chunk(text, audio::as_chars(*name), *data);
    if (*size & 1) reader.skip(1);
  }
  auto chunks = audio::aiff_text::render(text);
  check(chunks.has_value());
  audio::GenericTag back(audio::TagFormat::AIFFText);
  audio::Reader walk(*chunks);
  while (auto name = walk.take(4)) {
    auto size = walk.be32();
    check(size.has_value());
    auto data = walk.take(*size);
    check(data.has_value());
    check(audio::aiff_text::is_text_chunk(audio::as_chars(*name)));
    audio::aiff_text::read_chunk(back, audio::as_chars(*name), *data);
    if (*size & 1) check(walk.skip(1));
  }
  auto again = audio::aiff_text::render(back);
  check(again.has_value() && *again == *chunks);
}

std::expected<Bytes, audio::TagError> pass(const audio::TagPlacement& placement,
                                           const Bytes& content, const audio::GenericTag& tag) {
  audio::MemorySource source(content);
  auto splices = placement.write(source, tag, audio::WriteSettings{});
  if (!splices) return std::unexpected(splices.error());
  audio::Layout layout(content.size());
  check(layout.apply(*splices));
  return layout.materialize(content);
}

const audio::GenericTag* tag_of(const audio::ParsedAudio& parsed, audio::TagFormat format) {
  return audio::find_tag(parsed, format);
}

void check_writers(const Bytes& file, bool big_endian, const audio::ParsedAudio& parsed) {
  const audio::Container& container = audio::container_for(parsed.format);
  for (const audio::TagPlacement& placement : container.carries) {
    const audio::GenericTag* found = tag_of(parsed, placement.format);
    audio::GenericTag tag = found ? *found : audio::GenericTag(placement.format);
    if (!found) tag.entries.push_back(audio::TagEntry{audio::GenericKey::TitleKey, "fuzz"});
    auto written = pass(placement, file, tag);
    if (!written) continue;  // the container's failure texts: the file stays
    audio::MemorySource source(*written);
    auto format = audio::detect_audio_format(source);
    check(format && *format && **format == parsed.format);
    auto again = audio::parse_audio(source, parsed.format);
    check(again.has_value());
    if (*written != file)
      check(8 + std::uint64_t{size_field(*written, big_endian)} <= written->size());
    // What was written reads back as the tag writes it.
    const audio::GenericTag* back = tag_of(*again, placement.format);
    if (placement.format == audio::TagFormat::RIFFInfo) {
      auto want = audio::riff_info::render(tag);
      check(want.has_value());
      check(want->empty() == (back == nullptr));
      if (back != nullptr) check(audio::riff_info::render(*back).value() == *want);
    } else if (placement.format == audio::TagFormat::AIFFText) {
      auto want = audio::aiff_text::render(tag);
      check(want.has_value());
      check(want->empty() == (back == nullptr));
      if (back != nullptr) check(audio::aiff_text::render(*back).value() == *want);
    } else {
      auto want = audio::id3v2::render_tag(tag, audio::WriteSettings{});
      check(want.has_value());
      check(want->empty() == (back == nullptr));
    }
    // A second pass leaves the content as it is: of the same ID3v2 tag (its
    // reading is not its writing's fixed point), of the INFO list and the
    // text chunks as they read back.
    const audio::GenericTag* second = placement.format == audio::TagFormat::ID3v2 ? &tag : back;
    if (second != nullptr) {
      auto twice = pass(placement, *written, *second);
      check(twice.has_value() && *twice == *written);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  check_codecs(input);
  bool big_endian = false;
  const Bytes file = as_file(input, big_endian);
  check_walk(file, big_endian);
  audio::MemorySource source(file);
  auto format = audio::detect_audio_format(source);
  // A form type of neither container (then the frame-sync search decides).
  if (!format || !*format ||
      (**format != audio::AudioFormat::WAV && **format != audio::AudioFormat::AIFF)) {
    return 0;
  }
  auto parsed = audio::parse_audio(source, **format);
  check(parsed.has_value());
  check_writers(file, big_endian, *parsed);
  return 0;
}
