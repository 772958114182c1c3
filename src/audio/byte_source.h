// Byte sources: what the engine reads audio from.
//
// A ByteSource is a readable, seekable stream of bytes: either a file opened
// read-only (FileSource) or a cursor over bytes in memory (MemorySource).
// Seeking beyond the end is allowed; a read there returns no bytes. Parsers
// never trust a size read from the source: they ask for what they need and
// check what they got.
//
// Thread-safety: a source is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

struct stat;

namespace audio {

// An I/O failure: an error number of the operating system, or a condition
// with a fixed text (code 0), such as a NUL byte inside a path.
struct IoError {
  int code = 0;
  std::string message;  // used when code == 0

  static IoError from_errno(int code) { return IoError{code, {}}; }
  static IoError fixed(std::string text) { return IoError{0, std::move(text)}; }
};

// "No such file or directory (os error 2)", or the fixed text itself.
std::string describe_io_error(const IoError& error);

// The largest piece of data the engine reads into memory by a size that the
// file declares. Exactly this much is allowed.
inline constexpr std::uint64_t kAllocationLimit = 16u * 1024u * 1024u;

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to out.size() bytes at the current position; returns how many
  // were read (0 at or beyond the end). Short reads happen only at the end.
  virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) = 0;
  // Absolute seek; positions beyond the end are allowed.
  virtual std::expected<std::uint64_t, IoError> seek(std::uint64_t position) = 0;
  virtual std::uint64_t position() const = 0;
  // Total length of the stream.
  virtual std::expected<std::uint64_t, IoError> size() = 0;

  // Reads exactly `count` bytes at `offset` (fewer only at the end of the
  // stream), refusing counts above the allocation limit. Leaves the position
  // just after what was read.
  std::expected<std::vector<std::uint8_t>, IoError> read_at(std::uint64_t offset,
                                                            std::uint64_t count);
  // Seek by a signed distance from the current position; a target before the
  // start is an error (EINVAL).
  std::expected<std::uint64_t, IoError> seek_relative(std::int64_t distance);
};

// A file opened read-only with close-on-exec. Never creates the file; an open
// interrupted by a signal is retried. A FIFO, a socket or a character device
// holds no audio that could be read by position: it is opened without
// waiting for a writer and reads as empty (size 0, no bytes), so that every
// operation refuses it at once as it refuses an empty file.
class FileSource final : public ByteSource {
 public:
  // path may hold any bytes but NUL; a NUL gives the fixed error
  // "file name contained an unexpected NUL byte".
  static std::expected<FileSource, IoError> open_for_reading(const std::string& path);
  // Opens read-write, without creating or truncating: the writability check
  // of the saving operations.
  static std::expected<FileSource, IoError> open_for_update(const std::string& path);

  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&& other) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override;
  std::expected<std::uint64_t, IoError> seek(std::uint64_t position) override;
  std::uint64_t position() const override { return position_; }
  std::expected<std::uint64_t, IoError> size() override;

  // Reads everything from offset 0 to the end, whatever the position: until
  // a read returns no bytes, interrupted reads retried; a buffer that cannot
  // be allocated fails with "out of memory".
  std::expected<std::vector<std::uint8_t>, IoError> read_all();

  int fd() const { return fd_; }
  // Whether the file is a FIFO, a socket or a character device.
  bool is_stream() const { return stream_; }
  bool is_directory() const { return directory_; }
  void close();

 private:
  FileSource(int fd, const struct stat& info);
  int fd_ = -1;
  bool stream_ = false;
  bool directory_ = false;
  std::uint64_t position_ = 0;
  // A parse asks for the same few bytes more than once (a header checked,
  // then read; the end of the file looked at by each trailing tag's
  // reader), and on a read of small files the system calls are most of the
  // cost. So the size is the one that the open found, and the last few small
  // reads (the start, the first audio unit, the end) are kept and serve any
  // read that lies wholly inside one of them. Nothing is read
  // that a caller did not ask for. The source is only read through: a file
  // changed by another descriptor is seen as it was, which is the view that
  // one operation's parse wants anyway.
  struct KeptRead {
    std::uint64_t at = 0;
    std::vector<std::uint8_t> bytes;
  };
  static constexpr std::size_t kKeptReadLimit = 4096;
  std::uint64_t size_ = 0;
  std::array<KeptRead, 4> kept_;
  std::size_t next_kept_ = 0;
};

// A cursor over bytes that it does not own; the bytes must outlive it.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override;
  std::expected<std::uint64_t, IoError> seek(std::uint64_t position) override;
  std::uint64_t position() const override { return position_; }
  std::expected<std::uint64_t, IoError> size() override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

}  // namespace audio
