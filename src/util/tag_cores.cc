#include "tag_cores.h"

#include <cerrno>
#include <functional>
#include <string_view>

#include "../audio/detect.h"
#include "../audio/engine.h"
#include "file_replace.h"
#include "tag_conversion.h"

namespace tags {

namespace {

using audio::ByteSource;
using audio::FileSource;
using audio::GenericTag;
using audio::IoError;
using audio::MemorySource;
using audio::ParsedAudio;

std::string io_text(std::string_view prefix, const IoError& error) {
  return std::string(prefix) + audio::describe_io_error(error);
}

// Detection and parse of the reading side, with the texts that every core
// shares.
Result<ParsedAudio> detect_and_parse(ByteSource& source) {
  auto detected = audio::detect_audio_format(source);
  if (!detected) return std::unexpected("Failed to guess file type");
  if (!*detected) return std::unexpected("Failed to read audio file");
  auto parsed = audio::parse_audio(source, **detected);
  if (!parsed) return std::unexpected("Failed to read audio file");
  return std::move(*parsed);
}

// Changes the primary tag of the parsed audio; returns a failure text or
// nothing.
using TagChange = std::function<Result<void>(ParsedAudio&)>;

Result<void> apply_record(ParsedAudio& parsed, const AudioTags& record) {
  const audio::TagFormat format = audio::primary_tag_format(parsed.format);
  if (!audio::find_tag(parsed, format)) audio::store_tag(parsed, audio::new_generic_tag(format));
  GenericTag* tag = audio::find_tag(parsed, format);
  if (!tag) return std::unexpected("Failed to get primary tag after been added");
  apply_audio_tags(record, *tag);
  return {};
}

// The change that writes `record`, which must outlive it.
TagChange writing(const AudioTags& record) {
  return [&record](ParsedAudio& parsed) { return apply_record(parsed, record); };
}

Result<void> clear_primary(ParsedAudio& parsed) {
  // store_tag takes out a primary tag that the parse found, with all it held,
  // and puts the empty one last.
  audio::store_tag(parsed, audio::new_generic_tag(audio::primary_tag_format(parsed.format)));
  return {};
}

// The texts of one kind of change. A cover write reads the whole record of
// a failure behind its own prefix, and opens the file for writing only once
// the new content is known; writing and clearing open it first, as the
// proof that the file may be changed at all.
struct ChangeTexts {
  std::string_view open;        // the reading open, and the writing one where it comes first
  std::string_view parse;       // in front of "Failed to read audio file"
  std::string_view save;        // in front of the save's failure
  bool open_for_update_first;
  std::string_view late_open;   // the writing open after the save, and the commit
};

constexpr ChangeTexts kWriteTexts{"Failed to open file: ", "", "Failed to write audio to buffer: ",
                                  true, "Failed to write audio to buffer: "};
constexpr ChangeTexts kClearTexts{"Failed to open file: ", "", "Failed to write audio file: ", true,
                                  "Failed to write audio file: "};
constexpr std::string_view kCoverWritePrefix = "Failed to write cover image to buffer: ";
constexpr ChangeTexts kCoverTexts{"Failed to read file: ", kCoverWritePrefix,
                                  "Failed to write cover image to buffer: Failed to write audio to buffer: ",
                                  false, "Failed to write file: "};

// Detects and parses the content, changes the primary tag and lays every
// tag of the file over the content.
Result<audio::Layout> change_and_save(ByteSource& content, const TagChange& change,
                                      const ChangeTexts& texts) {
  auto parsed = detect_and_parse(content);
  if (!parsed) return std::unexpected(std::string(texts.parse) + parsed.error());
  if (auto changed = change(*parsed); !changed) {
    return std::unexpected(std::string(texts.parse) + changed.error());
  }
  auto layout = audio::save_tags_to(*parsed, content, audio::WriteSettings{});
  if (!layout) {
    return std::unexpected(std::string(texts.save) + audio::describe_tag_error(layout.error()));
  }
  return std::move(*layout);
}

// The reading open of a path: a directory is refused by the cores that
// read the file as a whole (their texts name the read, not the format).
std::expected<FileSource, IoError> open_file(const std::string& path, bool refuse_directory) {
  auto file = FileSource::open_for_reading(path);
  if (file && refuse_directory && file->is_directory()) {
    return std::unexpected(IoError::from_errno(EISDIR));
  }
  return file;
}

// Runs a change on a file in its turn and under the file's lock, so that
// changes of one file in this process follow each other, in the order of
// their calls where they name it alike: open, parse, save, then commit the
// layout by writing a new file (or the old one in place) with the
// unchanged ranges copied from the file itself.
Result<void> change_file(PathInTurn target, const TagChange& change, const ChangeTexts& texts) {
  target.turn.wait();
  const std::string& path = target.path;
  FileLock lock = FileLock::acquire(path);
  auto reading = open_file(path, !texts.open_for_update_first);
  if (!reading) return std::unexpected(io_text(texts.open, reading.error()));
  std::optional<FileSource> updating;
  if (texts.open_for_update_first) {
    auto opened = FileSource::open_for_update(path);
    if (!opened) return std::unexpected(io_text(texts.open, opened.error()));
    updating = std::move(*opened);
  }
  auto layout = change_and_save(*reading, change, texts);
  if (!layout) return std::unexpected(layout.error());
  if (!updating) {
    auto opened = FileSource::open_for_update(path);
    if (!opened) return std::unexpected(io_text(texts.late_open, opened.error()));
    updating = std::move(*opened);
  }
  if (layout->unchanged()) return {};
  LayoutContent content(*layout, reading->fd());
  if (auto done = replace_opened_file_contents(updating->fd(), path, content); !done) {
    return std::unexpected(io_text(texts.late_open, done.error()));
  }
  return {};
}

Result<Bytes> change_bytes(const Bytes& bytes, const TagChange& change, const ChangeTexts& texts) {
  MemorySource content(bytes);
  auto layout = change_and_save(content, change, texts);
  if (!layout) return std::unexpected(layout.error());
  return layout->materialize(bytes);
}

// The front cover that a read of the tags would give as `image`, read as
// the tags are read (the same failures), without making the rest of the
// record.
Result<std::optional<Bytes>> read_primary_cover(ByteSource& source) {
  auto parsed = detect_and_parse(source);
  if (!parsed) return std::unexpected(parsed.error());
  GenericTag* tag = audio::find_tag(*parsed, audio::primary_tag_format(parsed->format));
  if (!tag) return std::optional<Bytes>{};
  return take_front_cover(*tag);
}

AudioTags cover_record(Bytes picture) {
  AudioTags record;
  record.image = Image{std::move(picture), ApiAudioImageType::CoverFront, std::nullopt, std::nullopt};
  return record;
}

}  // namespace

// ----- Reading -----

Result<AudioTags> read_primary_tags(ByteSource& source) {
  auto parsed = detect_and_parse(source);
  if (!parsed) return std::unexpected(parsed.error());
  GenericTag* tag = audio::find_tag(*parsed, audio::primary_tag_format(parsed->format));
  if (!tag) return AudioTags{};
  // The parse is dropped right after, so its pictures are moved, not copied.
  return audio_tags_from_tag(std::move(*tag));
}

Result<AudioTags> read_tags_from_path(const std::string& path) {
  auto file = FileSource::open_for_reading(path);
  if (!file) return std::unexpected(io_text("Failed to open file: ", file.error()));
  return read_primary_tags(*file);
}

Result<AudioTags> read_tags_from_bytes(Bytes bytes) {
  MemorySource source(bytes);
  return read_primary_tags(source);
}

// ----- Writing -----

Result<void> write_tags_at_path(PathInTurn target, const AudioTags& record) {
  return change_file(std::move(target), writing(record), kWriteTexts);
}

Result<void> write_tags_at_path(const std::string& path, const AudioTags& record) {
  return write_tags_at_path(take_turn(path), record);
}

Result<Bytes> write_tags_into_bytes(Bytes bytes, const AudioTags& record) {
  return change_bytes(bytes, writing(record), kWriteTexts);
}

// ----- Clearing -----

Result<void> clear_tags_at_path(PathInTurn target) {
  return change_file(std::move(target), clear_primary, kClearTexts);
}

Result<void> clear_tags_at_path(const std::string& path) { return clear_tags_at_path(take_turn(path)); }

Result<Bytes> clear_tags_in_bytes(Bytes bytes) {
  return change_bytes(bytes, clear_primary, kClearTexts);
}

// ----- Cover -----

Result<std::optional<Bytes>> read_cover_from_bytes(Bytes bytes) {
  MemorySource source(bytes);
  return read_primary_cover(source);
}

Result<std::optional<Bytes>> read_cover_from_path(const std::string& path) {
  // Only the tags are read, as readTags reads them; the texts of a file that
  // cannot be opened or is a directory are those of a whole-file read.
  auto file = open_file(path, /*refuse_directory=*/true);
  if (!file) return std::unexpected(io_text("Failed to read file: ", file.error()));
  return read_primary_cover(*file);
}

Result<Bytes> write_cover_into_bytes(Bytes audio_bytes, Bytes picture) {
  const AudioTags record = cover_record(std::move(picture));
  return change_bytes(audio_bytes, writing(record), kCoverTexts);
}

Result<void> write_cover_at_path(PathInTurn target, Bytes picture) {
  const AudioTags record = cover_record(std::move(picture));
  return change_file(std::move(target), writing(record), kCoverTexts);
}

Result<void> write_cover_at_path(const std::string& path, Bytes picture) {
  return write_cover_at_path(take_turn(path), std::move(picture));
}

}  // namespace tags
