// How much of a large Ogg Vorbis file a tag read and a save touch.
//
// Builds, in a temporary directory, a 30 MB Ogg Vorbis file: the committed
// oggenc fixture tests/fixtures/ogg/vorbis.ogg with a 100 KB front cover and
// the usual text fields written by the module's own write core, then its
// audio pages again and again (each copy with its own sequence number,
// granule position and checksum) until the file is 30 MB. Then:
//
// - reads its tags with tags::read_primary_tags over a byte source that
//   counts every byte the read asks of the file, and with
//   tags::read_tags_from_path for the time per read;
// - runs the save of two changes over the same counting source (the engine's
//   detect, parse and save_tags_to, without the commit): a new title, whose
//   comment packet fits the old header pages, and a cover 300 KB larger,
//   whose packet needs more pages, so that every later page of the stream is
//   renumbered;
// - times tags::write_tags_at_path for both changes, on copies of the file.
//
// A read or a save that loads the audio shows at once in the counts, so the
// program fails when a read takes more than the header pages, or a save
// more than the header pages and the later pages' headers.
//
// Usage: ogg_read_bench [iterations] [fixtures-dir]
// With READ_BENCH_KEEP set, the generated file is left in place.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "audio/byte_source.h"
#include "audio/containers/ogg_page.h"
#include "audio/detect.h"
#include "audio/engine.h"
#include "bench_files.h"
#include "util/audio_tags.h"
#include "util/tag_conversion.h"
#include "util/tag_cores.h"

namespace {

namespace fs = std::filesystem;
namespace ogg = audio::ogg;
using bench::Bytes;
using bench::CountingSource;
using bench::die;
using bench::load;
using bench::store;

constexpr std::size_t kFileSize = 30 * 1000 * 1000;
constexpr std::size_t kPictureSize = 100 * 1024;
constexpr std::size_t kLargerPicture = kPictureSize + 300 * 1024;

struct Page {
  std::uint64_t offset;
  ogg::PageHeader header;
};

std::vector<Page> pages_of(const Bytes& file) {
  audio::MemorySource source(file);
  std::vector<Page> out;
  for (std::uint64_t at = 0; at < file.size();) {
    auto header = ogg::read_page_header(source, at);
    if (!header) die("the tagged fixture is not whole pages");
    out.push_back({at, *header});
    at += header->size();
  }
  return out;
}

// The tagged fixture, then its audio pages again and again: each copy
// numbered on and its granule positions moved on by the span of the
// copied pages, the last page marking the end of the stream.
Bytes bench_file(const fs::path& fixtures, const tags::AudioTags& record, std::uint64_t& header_end) {
  auto tagged = tags::write_tags_into_bytes(load(fixtures / "ogg" / "vorbis.ogg"), record);
  if (!tagged) die("writing the tag failed: " + tagged.error());
  const Bytes& base = *tagged;
  const std::vector<Page> pages = pages_of(base);
  audio::MemorySource source(base);
  auto start = ogg::read_stream_start(source, 3, true);
  if (!start) die("the tagged fixture has no header pages");
  header_end = start->end();
  std::size_t first_audio = 0;
  while (first_audio < pages.size() && pages[first_audio].offset < header_end) ++first_audio;
  if (first_audio == pages.size()) die("the fixture has no audio pages");

  Bytes file(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(header_end));
  const std::uint64_t copies = std::max<std::uint64_t>(1, (kFileSize - header_end) / (base.size() - header_end));
  const std::uint64_t span = pages.back().header.granule;
  std::uint32_t sequence = pages[first_audio].header.sequence;
  for (std::uint64_t copy = 0; copy < copies; ++copy) {
    for (std::size_t i = first_audio; i < pages.size(); ++i) {
      ogg::PageHeader header = pages[i].header;
      const audio::ByteSpan body =
          audio::ByteSpan(base).subspan(pages[i].offset + header.header_size(), header.body_size());
      header.sequence = sequence++;
      header.granule += copy * span;
      header.flags &= static_cast<std::uint8_t>(~ogg::kLastPage);
      if (copy + 1 == copies && i + 1 == pages.size()) header.flags |= ogg::kLastPage;
      const Bytes page = ogg::render_page(header, body);
      file.insert(file.end(), page.begin(), page.end());
    }
  }
  return file;
}

audio::FileSource open(const fs::path& path) {
  auto file = audio::FileSource::open_for_reading(path.string());
  if (!file) die("cannot open " + path.string());
  return std::move(*file);
}

struct SaveCost {
  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;
  std::uint64_t furthest = 0;
  std::uint64_t new_bytes = 0;  // bytes the layout holds in memory
};

// One save of `change` over a counting source, as write_tags_at_path runs
// it before the commit.
SaveCost save_cost(const fs::path& path, const tags::AudioTags& change) {
  audio::FileSource file = open(path);
  CountingSource source(file);
  auto detected = audio::detect_audio_format(source);
  if (!detected || !*detected) die("no format");
  auto parsed = audio::parse_audio(source, **detected);
  if (!parsed) die("parse failed: " + parsed.error().why);
  tags::apply_audio_tags(change, *audio::find_tag(*parsed, audio::TagFormat::VorbisComment));
  auto layout = audio::save_tags_to(*parsed, source, audio::WriteSettings{});
  if (!layout) die("save failed: " + audio::describe_tag_error(layout.error()));
  SaveCost cost{source.bytes, source.reads, source.furthest, 0};
  for (const auto& piece : layout->pieces()) {
    if (!piece.from_original()) cost.new_bytes += piece.length;
  }
  return cost;
}

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path fixtures =
      argc > 2 ? fs::path(argv[2]) : fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures";

  const tags::AudioTags record = bench::bench_record(fixtures, kPictureSize);
  std::uint64_t header_end = 0;
  const Bytes file = bench_file(fixtures, record, header_end);
  const std::size_t page_count = pages_of(file).size();
  fs::path dir = fs::temp_directory_path() / ("ogg_read_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "large.ogg";
  store(path, file);

  // The read: bytes asked of the file by one read.
  audio::FileSource handle = open(path);
  CountingSource counting(handle);
  auto first = tags::read_primary_tags(counting);
  if (!first) die("read failed: " + first.error());
  if (!first->image || first->image->data != record.image->data || first->title != record.title) {
    die("the read did not give back the tag that was written");
  }
  handle.close();

  const std::vector<double> read_micros = bench::timed_path_reads(path, iterations);

  // The saves: bytes a save reads, and the time of a whole write of a path.
  tags::AudioTags title;
  title.title = "Another Title";
  tags::AudioTags larger;
  larger.image = bench::noise_cover(fixtures, kLargerPicture, 8);
  const SaveCost title_cost = save_cost(path, title);
  const SaveCost larger_cost = save_cost(path, larger);
  auto time_write = [&](const tags::AudioTags& change) {
    std::vector<double> ms;
    for (int i = 0; i < 7; ++i) {
      const fs::path copy = dir / "copy.ogg";
      fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
      const auto start = std::chrono::steady_clock::now();
      auto written = tags::write_tags_at_path(copy.string(), change);
      const auto stop = std::chrono::steady_clock::now();
      if (!written) die("write failed: " + written.error());
      ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    return median_ms(ms);
  };
  const double title_ms = time_write(title);
  const double larger_ms = time_write(larger);

  const std::uint64_t later_headers = page_count * (ogg::kPageHeaderSize + ogg::kMaxSegments);
  std::printf("file            %zu bytes in %zu pages, header pages %llu bytes (a %zu-byte cover)\n",
              file.size(), page_count, static_cast<unsigned long long>(header_end), kPictureSize);
  std::printf("read            %llu bytes in %llu reads, none behind byte %llu; median %.3f ms over %d reads\n",
              static_cast<unsigned long long>(counting.bytes), static_cast<unsigned long long>(counting.reads),
              static_cast<unsigned long long>(counting.furthest), read_micros[read_micros.size() / 2] / 1000, iterations);
  const auto print_save = [](const char* what, const SaveCost& cost, double ms) {
    std::printf("%s %llu bytes in %llu reads, none behind byte %llu, %llu new bytes; writeTags median %.1f ms\n",
                what, static_cast<unsigned long long>(cost.bytes), static_cast<unsigned long long>(cost.reads),
                static_cast<unsigned long long>(cost.furthest), static_cast<unsigned long long>(cost.new_bytes), ms);
  };
  print_save("save, new title", title_cost, title_ms);
  print_save("save, +300 KB  ", larger_cost, larger_ms);

  if (std::getenv("READ_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  bool ok = true;
  // The read and a save whose packets fit the old pages stay within the
  // header pages (the detection and the parse read their start again).
  if (counting.furthest > header_end || title_cost.furthest > header_end) {
    std::printf("FAIL: a read or a save read past the header pages\n");
    ok = false;
  }
  // A save that renumbers reads the later pages' headers, never their
  // bodies.
  if (larger_cost.bytes > 3 * header_end + later_headers) {
    std::printf("FAIL: a renumbering save read more than the header pages and the later pages' headers\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
