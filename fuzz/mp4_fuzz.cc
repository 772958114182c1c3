// Fuzzes the MP4 atom reader and the item list, each input read both ways:
//
// - as a whole file: the parse, then one save pass of what it read. The
//   writer's splices must be sorted, must not overlap, and must leave
//   every "mdat" body alone; the saved content must parse again and give
//   back the list that was written.
// - as the body of an "ilst": a list that parses renders, and the render
//   is stable: what it gives parses and renders to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/containers/mp4_atoms.h"
#include "audio/engine.h"
#include "audio/layout.h"
#include "audio/tags/mp4_ilst.h"
#include "fuzz_check.h"

namespace {

using audio::Bytes;


const audio::GenericTag* item_list(const audio::ParsedAudio& parsed) {
  return audio::find_tag(parsed, audio::TagFormat::MP4ItemList);
}

void as_file(const Bytes& bytes) {
  audio::MemorySource source(bytes);
  auto parsed = audio::parse_audio(source, audio::AudioFormat::MP4);
  if (!parsed) return;
  audio::GenericTag tag = item_list(*parsed) ? *item_list(*parsed) : audio::GenericTag(audio::TagFormat::MP4ItemList);
  // Vary the list by the input, so the writer both grows and shrinks it.
  if (!bytes.empty() && (bytes.back() & 1)) {
    audio::put_text_entry(tag, audio::GenericKey::TitleKey, std::string(bytes.back() * 7u, 't'));
  } else {
    tag.pictures.clear();
  }

  audio::MemorySource content(bytes);
  const auto& row = audio::container_for(audio::AudioFormat::MP4);
  auto splices = row.carries[0].write(content, tag, audio::WriteSettings{});
  if (!splices) return;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> media;
  audio::MemorySource walk(bytes);
  if (auto top = audio::mp4::read_top_level(walk, false)) {
    for (const auto& atom : *top) {
      if (atom.is("mdat")) media.emplace_back(atom.body_at(), atom.end());
    }
  }
  std::uint64_t last_end = 0;
  for (const audio::Splice& s : *splices) {
    if (s.at < last_end) fail("splices out of order or overlapping");
    last_end = s.at + s.removed;
    for (auto [from, to] : media) {
      if (s.removed > 0 && s.at < to && from < s.at + s.removed) fail("a splice rewrites media data");
      if (s.removed == 0 && s.at > from && s.at < to) fail("a splice inserts into media data");
    }
  }
  audio::Layout layout(bytes.size());
  if (!layout.apply(*splices)) fail("splices that do not fit the content");
  const Bytes saved = layout.materialize(bytes);
  audio::MemorySource again(saved);
  auto reparsed = audio::parse_audio(again, audio::AudioFormat::MP4);
  if (!reparsed) fail("a saved file does not parse again");
  const Bytes written = audio::mp4_ilst::render(tag).value();
  const audio::GenericTag* back = item_list(*reparsed);
  const Bytes read_back = back ? audio::mp4_ilst::render(*back).value() : Bytes{};
  if (read_back != written) fail("a saved file gives back another list than was written");
}

void as_item_list(const Bytes& bytes) {
  auto tag = audio::mp4_ilst::parse(bytes);
  if (!tag) return;
  auto rendered = audio::mp4_ilst::render(*tag);
  if (!rendered) return;  // a picture of a kind that the list cannot hold
  auto again = audio::mp4_ilst::parse(*rendered);
  if (!again) fail("a rendered list does not parse");
  auto stable = audio::mp4_ilst::render(*again);
  if (!stable || *stable != *rendered) fail("a rendered list renders differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, data + size);
  as_file(bytes);
  as_item_list(bytes);
  return 0;
}
