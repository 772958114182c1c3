#include "tag_cores.h"

#include <algorithm>
#include <functional>

#include "../audio/detect.h"
#include "../audio/generic_tag.h"
#include "../audio/parsed_audio.h"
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

std::string open_failure(const IoError& error) {
  return "Failed to open file: " + audio::describe_io_error(error);
}

// Detection and parse of the reading side, with the texts that every core
// shares.
Result<ParsedAudio> detect_and_parse(ByteSource& source) {
  auto detected = audio::detect_audio_format(source);
  if (!detected) return std::unexpected("Failed to guess file type");
  auto parsed = audio::parse_audio(source, *detected);
  if (!parsed) return std::unexpected("Failed to read audio file");
  return std::move(*parsed);
}

GenericTag* first_tag_of(ParsedAudio& parsed, audio::TagFormat format) {
  auto it = std::find_if(parsed.tags.begin(), parsed.tags.end(),
                         [&](const GenericTag& t) { return t.format == format; });
  return it == parsed.tags.end() ? nullptr : &*it;
}

// Where a save's new content comes from and goes to. The save works on the
// whole content in memory; only commit() touches the destination, so a
// failure anywhere before it leaves the file or the caller's bytes as they
// were.
class WritingSide {
 public:
  virtual ~WritingSide() = default;
  virtual std::expected<std::vector<std::uint8_t>, IoError> load() = 0;
  virtual std::expected<void, IoError> commit(std::vector<std::uint8_t> content) = 0;
};

// The reading side is done with the bytes once the parse has returned (the
// parsed tags own copies of all they need), so the writing side takes the
// bytes over instead of copying them.
class BytesWritingSide final : public WritingSide {
 public:
  explicit BytesWritingSide(Bytes& input) : input_(input) {}
  std::expected<std::vector<std::uint8_t>, IoError> load() override { return std::move(input_); }
  std::expected<void, IoError> commit(std::vector<std::uint8_t> content) override {
    result_ = std::move(content);
    return {};
  }
  Bytes take_result() { return std::move(result_); }

 private:
  Bytes& input_;
  Bytes result_;
};

class FileWritingSide final : public WritingSide {
 public:
  FileWritingSide(FileSource& handle, const std::string& path) : handle_(handle), path_(path) {}
  std::expected<std::vector<std::uint8_t>, IoError> load() override { return handle_.read_all(); }
  std::expected<void, IoError> commit(std::vector<std::uint8_t> content) override {
    return replace_opened_file_contents(handle_.fd(), path_, content);
  }

 private:
  FileSource& handle_;
  const std::string& path_;
};

// Changes the primary tag of the parsed audio; returns a failure text or
// nothing.
using TagChange = std::function<Result<void>(ParsedAudio&)>;

// The shape shared by writing and clearing: detect and parse the reading
// side, change the primary tag, save every tag into the writing side.
Result<void> change_and_save(ByteSource& reading, WritingSide& writing, const TagChange& change,
                             const std::string& save_prefix) {
  auto parsed = detect_and_parse(reading);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto changed = change(*parsed); !changed) return changed;

  auto content = writing.load();
  if (!content) return std::unexpected(save_prefix + audio::describe_io_error(content.error()));
  if (auto saved = audio::save_tags_to(*parsed, *content, audio::WriteSettings{}); !saved) {
    return std::unexpected(save_prefix + audio::describe_tag_error(saved.error()));
  }
  if (auto done = writing.commit(std::move(*content)); !done) {
    return std::unexpected(save_prefix + audio::describe_io_error(done.error()));
  }
  return {};
}

Result<void> apply_record(ParsedAudio& parsed, const AudioTags& record) {
  const audio::TagFormat format = audio::primary_tag_format(parsed.format);
  if (!first_tag_of(parsed, format)) audio::store_tag(parsed, audio::new_generic_tag(format));
  GenericTag* tag = first_tag_of(parsed, format);
  if (!tag) return std::unexpected("Failed to get primary tag after been added");
  apply_audio_tags(record, *tag);
  return {};
}

Result<void> clear_primary(ParsedAudio& parsed) {
  // store_tag takes out a primary tag that the parse found, with all it held,
  // and puts the empty one last.
  audio::store_tag(parsed, audio::new_generic_tag(audio::primary_tag_format(parsed.format)));
  return {};
}

const std::string kWritePrefix = "Failed to write audio to buffer: ";
const std::string kClearPrefix = "Failed to write audio file: ";

// Runs a change on a file: both opens first (the second proves the file may
// be written), then the save, under the file's lock so that concurrent
// changes of one file in this process follow each other.
Result<void> change_file(const std::string& path, const TagChange& change,
                         const std::string& save_prefix) {
  FileLock lock = FileLock::acquire(path);
  auto reading = FileSource::open_for_reading(path);
  if (!reading) return std::unexpected(open_failure(reading.error()));
  auto updating = FileSource::open_for_update(path);
  if (!updating) return std::unexpected(open_failure(updating.error()));
  FileWritingSide writing(*updating, path);
  auto result = change_and_save(*reading, writing, change, save_prefix);
  updating->close();
  reading->close();
  return result;
}

Result<Bytes> change_bytes(Bytes& bytes, const TagChange& change,
                           const std::string& save_prefix) {
  MemorySource reading(bytes);
  BytesWritingSide writing(bytes);
  auto result = change_and_save(reading, writing, change, save_prefix);
  if (!result) return std::unexpected(result.error());
  return writing.take_result();
}

}  // namespace

// ----- Reading -----

Result<AudioTags> read_primary_tags(ByteSource& source) {
  auto parsed = detect_and_parse(source);
  if (!parsed) return std::unexpected(parsed.error());
  const GenericTag* tag = first_tag_of(*parsed, audio::primary_tag_format(parsed->format));
  if (!tag) return AudioTags{};
  return audio_tags_from_tag(*tag);
}

Result<AudioTags> read_tags_from_path(const std::string& path) {
  auto file = FileSource::open_for_reading(path);
  if (!file) return std::unexpected(open_failure(file.error()));
  auto result = read_primary_tags(*file);
  file->close();
  return result;
}

Result<AudioTags> read_tags_from_bytes(Bytes bytes) {
  MemorySource source(bytes);
  return read_primary_tags(source);
}

// ----- Writing -----

Result<void> write_tags_at_path(const std::string& path, const AudioTags& record) {
  return change_file(
      path, [&](ParsedAudio& parsed) { return apply_record(parsed, record); }, kWritePrefix);
}

Result<Bytes> write_tags_into_bytes(Bytes bytes, const AudioTags& record) {
  return change_bytes(
      bytes, [&](ParsedAudio& parsed) { return apply_record(parsed, record); }, kWritePrefix);
}

// ----- Clearing -----

Result<void> clear_tags_at_path(const std::string& path) {
  return change_file(path, clear_primary, kClearPrefix);
}

Result<Bytes> clear_tags_in_bytes(Bytes bytes) {
  return change_bytes(bytes, clear_primary, kClearPrefix);
}

// ----- Cover -----

Result<std::optional<Bytes>> read_cover_from_bytes(Bytes bytes) {
  auto record = read_tags_from_bytes(std::move(bytes));
  if (!record) return std::unexpected(record.error());
  if (!record->image) return std::optional<Bytes>{};
  return std::optional<Bytes>(std::move(record->image->data));
}

Result<std::optional<Bytes>> read_cover_from_path(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected("Failed to read file: " + audio::describe_io_error(bytes.error()));
  return read_cover_from_bytes(std::move(*bytes));
}

Result<Bytes> write_cover_into_bytes(Bytes audio_bytes, Bytes picture) {
  AudioTags record;
  record.image = Image{std::move(picture), ApiAudioImageType::CoverFront, std::nullopt, std::nullopt};
  auto result = write_tags_into_bytes(std::move(audio_bytes), record);
  if (!result) return std::unexpected("Failed to write cover image to buffer: " + result.error());
  return result;
}

Result<void> write_cover_at_path(const std::string& path, Bytes picture) {
  FileLock lock = FileLock::acquire(path);
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected("Failed to read file: " + audio::describe_io_error(bytes.error()));
  auto written = write_cover_into_bytes(std::move(*bytes), std::move(picture));
  if (!written) return std::unexpected(written.error());
  if (auto replaced = replace_file_contents(path, *written); !replaced) {
    return std::unexpected("Failed to write file: " + audio::describe_io_error(replaced.error()));
  }
  return {};
}

}  // namespace tags
