// How much of a large file a tag read touches, and how long it takes.
//
// Builds, in a temporary directory, a 10 MB MP3 (real encoder frames copied
// from a committed fixture) whose leading ID3v2 tag is about 30 KB, most of
// it a front cover, a 30 MB FLAC file (the frames of a committed fixture
// repeated) whose metadata holds a 100 KB front cover, and a 50 MB WAV (a
// fixture's samples repeated) whose "ID3 " chunk, with the MP3's tag, sits
// behind its "data" chunk, and two 30 MB AAC .m4a files made with ffmpeg (a
// minute of 128 kbit/s AAC copied end to end: some 80,000 samples, a 425 KB
// moov whose sample size table is most of it), one with "moov" before
// "mdat" and one after, each with a 100 KB front cover. Then reads
// the tags of each with tags::read_tags_from_path over and over and prints
// the bytes that each read took from the kernel (the rchar and syscr
// counters of /proc/self/io), the bytes it asked of its ByteSource, and the
// time per read. A read that loads the audio instead of seeking past it
// shows at once in the first numbers, so the program fails when a read of
// the MP3 or the WAV takes 100 KB or more, one of the FLAC file 200 KB or
// more, or one of an .m4a (which must pass over the sample tables in its
// moov as well as the audio) 300 KB or more. The .m4a files need ffmpeg;
// without it they are left out.
//
// Usage: read_bench [iterations] [fixtures-dir]
// With READ_BENCH_KEEP set, the generated file is left in place.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "audio/byte_source.h"
#include "audio/containers/flac.h"
#include "bench_files.h"
#include "util/audio_tags.h"
#include "util/tag_cores.h"

namespace {

namespace fs = std::filesystem;
using bench::Bytes;
using bench::CountingSource;
using bench::die;
using bench::load;
using bench::store;

struct Case {
  const char* name;
  std::size_t file_size;
  std::size_t picture_size;
  std::uint64_t budget;  // bytes one read may take
};

constexpr Case kMp3 = {"large.mp3", 10 * 1000 * 1000, 30 * 1024, 100 * 1024};
constexpr Case kFlac = {"large.flac", 30 * 1000 * 1000, 100 * 1024, 200 * 1024};
constexpr Case kWav = {"large.wav", 50 * 1000 * 1000, 30 * 1024, 100 * 1024};
constexpr Case kMp4MoovFirst = {"moov-first.m4a", 30 * 1000 * 1000, 100 * 1024, 300 * 1024};
constexpr Case kMp4MoovLast = {"moov-last.m4a", 30 * 1000 * 1000, 100 * 1024, 300 * 1024};

struct IoCounters {
  std::uint64_t rchar = 0;  // bytes returned by read-like calls
  std::uint64_t syscr = 0;  // read-like calls
};

IoCounters io_counters() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) die("cannot open /proc/self/io");
  IoCounters c;
  char name[32];
  unsigned long long value = 0;
  while (std::fscanf(f, "%31[^:]: %llu\n", name, &value) == 2) {
    if (std::string(name) == "rchar") c.rchar = value;
    if (std::string(name) == "syscr") c.syscr = value;
  }
  std::fclose(f);
  return c;
}

// The counters' own reading adds to them; this is what one reading costs.
IoCounters probe_cost() {
  IoCounters a = io_counters();
  IoCounters b = io_counters();
  return {b.rchar - a.rchar, b.syscr - a.syscr};
}

// The CBR body of the ID3v1 fixture (lame, 32 kbps): whole frames, so copies
// of it one after another are a valid stream.
Bytes cbr_frames(const fs::path& fixtures) {
  Bytes body = load(fixtures / "mpeg" / "id3v1-only.mp3");
  if (body.size() < 128 + 4 || body[0] != 0xFF || (body[1] & 0xE0) != 0xE0) {
    die("mpeg/id3v1-only.mp3 does not start with an MPEG frame");
  }
  if (!std::equal(body.end() - 128, body.end() - 125, "TAG")) die("mpeg/id3v1-only.mp3 has no ID3v1 tag");
  body.resize(body.size() - 128);
  return body;
}

// The tagged MP3: the tag is written by our own writer onto one copy of
// the frames, then more copies follow until the file is 10 MB.
Bytes mp3_file(const fs::path& fixtures, const tags::AudioTags& record) {
  const Bytes frames = cbr_frames(fixtures);
  auto tagged = tags::write_tags_into_bytes(frames, record);
  if (!tagged) die("writing the tag failed: " + tagged.error());
  Bytes file = std::move(*tagged);
  while (file.size() + frames.size() <= kMp3.file_size) file.insert(file.end(), frames.begin(), frames.end());
  return file;
}

// The tagged FLAC file: the reference encoder's fixture with the record
// written by our own writer, then its frames again and again until the
// file is 30 MB. A tag read never looks at the frames, so their repetition
// does not matter to it.
Bytes flac_file(const fs::path& fixtures, const tags::AudioTags& record) {
  const Bytes fixture = load(fixtures / "flac" / "no-padding.flac");
  auto tagged = tags::write_tags_into_bytes(fixture, record);
  if (!tagged) die("writing the tag failed: " + tagged.error());
  audio::MemorySource source(fixture);
  auto metadata = audio::containers::flac::walk_metadata(source, 0);
  if (!metadata) die("flac/no-padding.flac: " + metadata.error().why);
  const Bytes frames(fixture.begin() + static_cast<std::ptrdiff_t>(metadata->frames), fixture.end());
  Bytes file = std::move(*tagged);
  while (file.size() + frames.size() <= kFlac.file_size) file.insert(file.end(), frames.begin(), frames.end());
  return file;
}

// The tagged WAV: the 16-bit samples of a committed fixture (ffmpeg output)
// repeated in one "data" chunk of 50 MB, and the record written by our own
// writer, which puts its "ID3 " chunk behind "data".
Bytes wav_file(const fs::path& fixtures, const tags::AudioTags& record) {
  const Bytes small = load(fixtures / "wav" / "pcm16.wav");
  if (small.size() != 1644 || !std::equal(small.begin() + 36, small.begin() + 40, "data")) {
    die("wav/pcm16.wav is not the 16-bit fixture with its samples at offset 44");
  }
  const Bytes samples(small.begin() + 44, small.end());
  Bytes file(small.begin(), small.begin() + 44);
  while (file.size() + samples.size() <= kWav.file_size) file.insert(file.end(), samples.begin(), samples.end());
  auto put32 = [&](std::size_t at, std::size_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(40, file.size() - 44);
  put32(4, file.size() - 8);
  auto tagged = tags::write_tags_into_bytes(std::move(file), record);
  if (!tagged) die("writing the tag failed: " + tagged.error());
  return std::move(*tagged);
}

// A tagged 30 MB .m4a, or nothing when ffmpeg cannot make one: a minute of
// AAC encoded once, then copied end to end by ffmpeg's MP4 muxer, with moov
// first for -movflags +faststart.
std::optional<Bytes> mp4_file(const fs::path& dir, const Case& c, bool moov_first, const tags::AudioTags& record) {
  const std::string ff = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
  const fs::path minute = dir / "minute.m4a";
  const fs::path made = dir / ("made-" + std::string(c.name));
  if (!fs::exists(minute) &&
      std::system((ff + "-f lavfi -i anoisesrc=d=60:c=pink:r=44100 -ac 2 -c:a aac -b:a 128k '" + minute.string() +
                   "'").c_str()) != 0) {
    return std::nullopt;
  }
  const std::uint64_t loops = c.file_size / fs::file_size(minute);
  if (std::system((ff + "-stream_loop " + std::to_string(loops) + " -i '" + minute.string() + "' -map 0:a -c copy " +
                   (moov_first ? "-movflags +faststart '" : "'") + made.string() + "'").c_str()) != 0) {
    return std::nullopt;
  }
  auto tagged = tags::write_tags_into_bytes(load(made), record);
  if (!tagged) die("writing the tag failed: " + tagged.error());
  fs::remove(made);
  return std::move(*tagged);
}

// Reads `file` as `c.name` in `dir` and prints what a read costs; false
// when a read takes more than the case's budget.
bool measure(const Case& c, const Bytes& file, const tags::AudioTags& record, const fs::path& dir,
             int iterations) {
  const fs::path path = dir / c.name;
  store(path, file);

  // Bytes read by one call, counted around the call alone.
  const IoCounters cost = probe_cost();
  const IoCounters before = io_counters();
  auto first = tags::read_tags_from_path(path.string());
  const IoCounters after = io_counters();
  if (!first) die("read failed: " + first.error());
  if (!first->image || first->image->data.size() != c.picture_size || first->title != record.title) {
    die("the read did not give back the tag that was written");
  }
  const std::uint64_t bytes_read = after.rchar - before.rchar - cost.rchar;
  const std::uint64_t read_calls = after.syscr - before.syscr - cost.syscr;

  // The same read through a source that counts what the engine asks for.
  auto opened = audio::FileSource::open_for_reading(path.string());
  if (!opened) die("cannot open " + path.string());
  CountingSource counting(*opened);
  if (!tags::read_primary_tags(counting)) die("read failed");

  const std::vector<double> micros = bench::timed_path_reads(path, iterations);
  double total = 0;
  for (double m : micros) total += m;

  std::printf("%s\n", c.name);
  std::printf("  file            %zu bytes, picture %zu bytes\n", file.size(), c.picture_size);
  std::printf("  bytes read      %llu in %llu read calls per read_tags_from_path (budget %llu)\n",
              static_cast<unsigned long long>(bytes_read), static_cast<unsigned long long>(read_calls),
              static_cast<unsigned long long>(c.budget));
  std::printf("  source reads    %llu bytes asked of the ByteSource by read_primary_tags\n",
              static_cast<unsigned long long>(counting.bytes));
  std::printf("  time per read   median %.1f us, mean %.1f us, min %.1f us, max %.1f us over %d reads\n",
              micros[micros.size() / 2], total / micros.size(), micros.front(), micros.back(), iterations);
  if (bytes_read >= c.budget || counting.bytes >= c.budget) {
    std::printf("FAIL: a read of %s took %llu bytes, at least the %llu-byte budget\n", c.name,
                static_cast<unsigned long long>(std::max(bytes_read, counting.bytes)),
                static_cast<unsigned long long>(c.budget));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path fixtures =
      argc > 2 ? fs::path(argv[2]) : fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures";

  fs::path dir = fs::temp_directory_path() / ("read_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const tags::AudioTags mp3_record = bench::bench_record(fixtures, kMp3.picture_size);
  const tags::AudioTags flac_record = bench::bench_record(fixtures, kFlac.picture_size);
  bool ok = measure(kMp3, mp3_file(fixtures, mp3_record), mp3_record, dir, iterations);
  ok = measure(kFlac, flac_file(fixtures, flac_record), flac_record, dir, iterations) && ok;
  ok = measure(kWav, wav_file(fixtures, mp3_record), mp3_record, dir, iterations) && ok;
  for (const Case* c : {&kMp4MoovFirst, &kMp4MoovLast}) {
    const tags::AudioTags record = bench::bench_record(fixtures, c->picture_size);
    auto file = mp4_file(dir, *c, c == &kMp4MoovFirst, record);
    if (!file) {
      std::printf("%s: left out, ffmpeg could not make it\n", c->name);
      continue;
    }
    ok = measure(*c, *file, record, dir, iterations) && ok;
  }
  if (std::getenv("READ_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  return ok ? 0 : 1;
}
