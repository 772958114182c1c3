#include "byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "text_encoding.h"

namespace audio {

namespace {

// strerror_r comes in two forms: the GNU one returns the text (perhaps a
// static one rather than the buffer), the POSIX one, which musl has, fills
// the buffer and returns 0 or an error number; ERANGE still leaves the text
// cut to the buffer, which is as much of it as is kept anyway.
[[maybe_unused]] const char* error_text(const char* returned, const char*) { return returned; }
[[maybe_unused]] const char* error_text(int returned, const char* buffer) {
  return returned == 0 || returned == ERANGE ? buffer : "Unknown error";
}

}  // namespace

std::string describe_io_error(const IoError& error) {
  if (error.code == 0) return error.message;
  char buffer[128] = {};
  const char* text = error_text(strerror_r(error.code, buffer, sizeof buffer), buffer);
  std::string_view view(text, strnlen(text, sizeof buffer));
  std::string out = sanitize_utf8(
      std::span(reinterpret_cast<const std::uint8_t*>(view.data()), view.size()));
  out += " (os error ";
  out += std::to_string(error.code);
  out += ")";
  return out;
}

std::expected<std::vector<std::uint8_t>, IoError> ByteSource::read_at(std::uint64_t offset,
                                                                      std::uint64_t count) {
  if (count > kAllocationLimit) return std::unexpected(IoError::fixed("allocation too large"));
  if (auto s = seek(offset); !s) return std::unexpected(s.error());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = read(std::span(out).subspan(filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  out.resize(filled);
  return out;
}

std::expected<std::uint64_t, IoError> ByteSource::seek_relative(std::int64_t distance) {
  const std::uint64_t at = position();
  // -(distance + 1) + 1 is the distance's size without overflowing INT64_MIN.
  if (distance < 0 && static_cast<std::uint64_t>(-(distance + 1)) + 1 > at) {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  return seek(at + static_cast<std::uint64_t>(distance));
}

namespace {

// A file that can hold no audio: data that arrives rather than lies there
// (a FIFO, a socket, a terminal or another character device). Reading one
// could wait forever or never end.
bool is_stream_mode(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode); }

// A descriptor with what fstat said of it when it was opened.
struct Opened {
  int fd = -1;
  struct stat info;
};

std::expected<int, IoError> open_retrying(const char* path, int flags) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

// What fstat says of `fd`; the descriptor is closed when it fails.
std::expected<Opened, IoError> stat_open(int fd) {
  Opened opened{fd, {}};
  if (::fstat(fd, &opened.info) == 0) return opened;
  const int error = errno;
  ::close(fd);
  return std::unexpected(IoError::from_errno(error));
}

std::expected<Opened, IoError> open_path(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(IoError::fixed("file name contained an unexpected NUL byte"));
  }
  // The file is looked at before it is opened for its data: opening a FIFO
  // would wait for its other end, a socket cannot be opened at all. Only
  // the name is opened first (O_PATH, which never waits), then the file it
  // found is opened as usual through /proc, with the usual permission
  // checks and waits (a lease that another process holds, say).
  auto named_fd = open_retrying(path.c_str(), O_PATH);
  if (!named_fd) return std::unexpected(named_fd.error());
  auto named = stat_open(*named_fd);
  if (!named || is_stream_mode(named->info.st_mode)) return named;
  // What the name held is what is opened, so what fstat said of it holds.
  const std::string through_proc = "/proc/self/fd/" + std::to_string(named->fd);
  auto opened = open_retrying(through_proc.c_str(), flags);
  ::close(named->fd);
  if (opened) return Opened{*opened, named->info};
  if (opened.error().code != ENOENT) return std::unexpected(opened.error());
  // No /proc: the path itself, without waiting on whatever it names now.
  opened = open_retrying(path.c_str(), flags | O_NONBLOCK);
  if (!opened) return std::unexpected(opened.error());
  return stat_open(*opened);
}

}  // namespace

std::expected<FileSource, IoError> FileSource::open_for_reading(const std::string& path) {
  auto opened = open_path(path, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  return FileSource(opened->fd, opened->info);
}

std::expected<FileSource, IoError> FileSource::open_for_update(const std::string& path) {
  auto opened = open_path(path, O_RDWR);
  if (!opened) return std::unexpected(opened.error());
  return FileSource(opened->fd, opened->info);
}

FileSource::FileSource(int fd, const struct stat& info)
    : fd_(fd),
      stream_(is_stream_mode(info.st_mode)),
      directory_(S_ISDIR(info.st_mode)),
      size_(static_cast<std::uint64_t>(info.st_size)) {}

FileSource::FileSource(FileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      stream_(other.stream_),
      directory_(other.directory_),
      position_(other.position_),
      size_(other.size_),
      kept_(std::exchange(other.kept_, {})),
      next_kept_(other.next_kept_) {}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    stream_ = other.stream_;
    directory_ = other.directory_;
    position_ = other.position_;
    size_ = other.size_;
    kept_ = std::exchange(other.kept_, {});
    next_kept_ = other.next_kept_;
  }
  return *this;
}

FileSource::~FileSource() { close(); }

void FileSource::close() {
  if (fd_ >= 0) {
    ::close(fd_);  // EINTR on close must not be retried on Linux
    fd_ = -1;
  }
}

std::expected<std::size_t, IoError> FileSource::read(std::span<std::uint8_t> out) {
  if (stream_) return 0;
  for (const KeptRead& kept : kept_) {
    if (position_ >= kept.at && position_ - kept.at <= kept.bytes.size() &&
        kept.bytes.size() - (position_ - kept.at) >= out.size()) {
      if (!out.empty()) std::memcpy(out.data(), kept.bytes.data() + (position_ - kept.at), out.size());
      position_ += out.size();
      return out.size();
    }
  }
  const std::uint64_t start = position_;
  std::size_t filled = 0;
  // Loop so that callers see short counts only at the end of the file.
  while (filled < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + filled, out.size() - filled,
                        static_cast<off_t>(position_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    position_ += static_cast<std::uint64_t>(n);
  }
  if (filled > 0 && filled <= kKeptReadLimit) {
    KeptRead& kept = kept_[next_kept_];
    next_kept_ = (next_kept_ + 1) % kept_.size();
    kept.at = start;
    kept.bytes.assign(out.data(), out.data() + filled);
  }
  return filled;
}

std::expected<std::uint64_t, IoError> FileSource::seek(std::uint64_t position) {
  if (position > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  // Reads are positioned (pread), so a seek only moves our own position.
  position_ = position;
  return position_;
}

std::expected<std::uint64_t, IoError> FileSource::size() {
  if (stream_) return 0;
  return size_;
}

std::expected<std::vector<std::uint8_t>, IoError> FileSource::read_all() {
  if (stream_) return std::vector<std::uint8_t>{};
  // The reported size only sizes the first buffer, one byte more than the
  // file so that the read which reports the end needs no larger one: a file
  // may change while it is read, and a device reports no size at all.
  std::size_t first = 8192;
  if (auto total = size(); total && *total > 0 && *total < SIZE_MAX) {
    first = static_cast<std::size_t>(*total) + 1;
  }
  std::vector<std::uint8_t> out;
  std::size_t filled = 0;
  bool positioned = true;  // a pipe cannot be read by position
  try {
    out.resize(first);
    for (;;) {
      if (filled == out.size()) out.resize(out.size() * 2);
      const std::size_t room = out.size() - filled;
      ssize_t n = positioned ? ::pread(fd_, out.data() + filled, room, static_cast<off_t>(filled))
                             : ::read(fd_, out.data() + filled, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ESPIPE && positioned && filled == 0) {
          positioned = false;
          continue;
        }
        return std::unexpected(IoError::from_errno(errno));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::fixed("out of memory"));
  } catch (const std::length_error&) {
    return std::unexpected(IoError::fixed("out of memory"));
  }
  out.resize(filled);
  return out;
}

std::expected<std::size_t, IoError> MemorySource::read(std::span<std::uint8_t> out) {
  if (position_ >= bytes_.size()) return 0;
  std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - position_);
  std::memcpy(out.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::expected<std::uint64_t, IoError> MemorySource::seek(std::uint64_t position) {
  position_ = position;
  return position_;
}

}  // namespace audio
