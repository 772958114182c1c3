// Whole-file reads and the safe replacement of a file's contents.
//
// The replacement prefers a new file beside the old one, renamed over it once
// it is complete and on disk: a crash or a full disk at any moment then leaves
// either the old contents or the new ones, never a mixture. Where a rename
// would do the wrong thing (a file with several names, a device, a directory
// that cannot take a new entry) the bytes go through the writable handle in
// place, with the space reserved first so that a full disk fails before any
// old byte is overwritten.
#include "file_replace.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tags {
namespace {

using audio::IoError;

std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError::from_errno(code)); }

constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
constexpr const char* kWriteZero = "failed to write whole buffer";

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Owns a file descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Closes and returns the close's error number, 0 when it succeeded. Linux
  // releases the descriptor even when close reports EINTR, and the data was
  // flushed before, so an interrupted close is no failure.
  int close_reporting() {
    if (fd_ < 0) return 0;
    if (::close(std::exchange(fd_, -1)) == 0 || errno == EINTR) return 0;
    return errno;
  }

 private:
  int fd_ = -1;
};

Descriptor open_retrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return Descriptor(fd);
  }
}

Descriptor openat_retrying(int dir, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::openat(dir, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return Descriptor(fd);
  }
}

int fsync_retrying(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int ftruncate_retrying(int fd, off_t length) {
  for (;;) {
    if (::ftruncate(fd, length) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Writes every byte at the descriptor's position.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return std::unexpected(IoError::fixed(kWriteZero));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Rewrites the file through the open handle, so every name of it sees the new
// contents. Space for a longer content is reserved before the first byte is
// written: a full disk then refuses the save with the old contents whole.
std::expected<void, IoError> rewrite_in_place(int fd, const struct stat& opened,
                                              const NewContent& content) {
  const off_t old_size = opened.st_size;
  const auto new_size = static_cast<off_t>(content.size());
  if (new_size > old_size) {
    int result;
    do {
      result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, old_size, new_size - old_size);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      int error = errno;
      // Filesystems without reservation get the bytes unreserved; any other
      // refusal ends the save before anything changed. Blocks reserved past
      // the end before the refusal are given back.
      if (error != EOPNOTSUPP && error != ENOSYS && error != EINVAL && error != ENODEV) {
        (void)ftruncate_retrying(fd, old_size);
        return os_error(error);
      }
    }
  }
  if (auto written = content.write_over(fd, static_cast<std::uint64_t>(old_size)); !written) {
    return written;
  }
  if (int error = ftruncate_retrying(fd, new_size)) return os_error(error);
  if (int error = fsync_retrying(fd)) return os_error(error);
  return {};
}

// What the file of the path resolves to: the directory that holds its last
// name, and that name.
struct Target {
  Descriptor dir;
  bool dir_can_sync = true;
  std::string name;
};

std::optional<std::string> read_link(const std::string& path, std::size_t hint) {
  std::string buffer(hint < 64 ? 64 : hint + 1, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= 65536) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// "a/b" -> "a", "b"; "b" -> ".", "b"; "/b" -> "/", "b".
std::pair<std::string, std::string> split_last_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Follows the symbolic links of the last name of `path` (those of the
// directories the kernel follows by itself) and returns the path of the name
// that holds the file, which need not exist. None for a loop of links or a
// link that cannot be read.
std::optional<std::string> follow_last_links(const std::string& path) {
  constexpr int kMaxLinks = 40;
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat link;
    if (::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return current;
    if (hops == kMaxLinks) return std::nullopt;
    auto destination = read_link(current, static_cast<std::size_t>(link.st_size));
    if (!destination || destination->empty()) return std::nullopt;
    if ((*destination)[0] == '/') {
      current = std::move(*destination);
    } else {
      auto [dir, name] = split_last_name(current);
      current = (dir == "/" ? std::string("/") : dir + "/") + *destination;
    }
  }
}

// Finds the name that holds the opened file and checks that it still holds
// it. None when the file cannot be replaced by name: then it is rewritten in
// place.
std::optional<Target> locate_target(const std::string& path, const struct stat& opened) {
  auto current = follow_last_links(path);
  if (!current) return std::nullopt;
  auto [dir_text, name] = split_last_name(*current);
  if (name.empty() || name == "." || name == "..") return std::nullopt;

  Target target;
  target.name = std::move(name);
  target.dir = open_retrying(dir_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!target.dir.valid()) {
    // A directory that may be searched but not listed can still take the
    // new file; it just cannot be flushed.
    target.dir = open_retrying(dir_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    target.dir_can_sync = false;
    if (!target.dir.valid()) return std::nullopt;
  }
  struct stat found;
  if (::fstatat(target.dir.get(), target.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(found.st_mode) || !same_file(found, opened)) {
    return std::nullopt;
  }
  return target;
}

std::uint64_t random_word() {
  std::uint64_t word = 0;
  if (::getrandom(&word, sizeof word, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof word)) return word;
  // No entropy yet (early boot): uniqueness is all the name needs, and
  // O_EXCL guards against a clash.
  static std::atomic<std::uint64_t> counter{0};
  auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
}

std::string temporary_name(const std::string& name) {
  // "." + name + "." + 16 hex digits + ".tmp" within the 255 bytes of a name.
  constexpr std::size_t kMaxName = 255;
  constexpr std::size_t kDecoration = 1 + 1 + 16 + 4;
  std::string stem = name.substr(0, kMaxName - kDecoration);
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t word = random_word();
  std::string suffix(16, '0');
  for (char& digit : suffix) {
    digit = kHex[word & 0xF];
    word >>= 4;
  }
  return "." + stem + "." + suffix + ".tmp";
}

// A new file beside the target, removed again unless it is kept.
class TemporaryFile {
 public:
  static std::optional<TemporaryFile> create(const Target& target) {
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::string name = temporary_name(target.name);
      Descriptor fd = openat_retrying(target.dir.get(), name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd.valid()) return TemporaryFile(target.dir.get(), std::move(name), std::move(fd));
      if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
  }

  TemporaryFile(TemporaryFile&& other) noexcept
      : dir_(other.dir_), name_(std::move(other.name_)), fd_(std::move(other.fd_)),
        kept_(std::exchange(other.kept_, true)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    fd_.reset();
    if (!kept_) (void)::unlinkat(dir_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  int close_reporting() { return fd_.close_reporting(); }
  void keep() { kept_ = true; }

 private:
  TemporaryFile(int dir, std::string name, Descriptor fd)
      : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  int dir_;
  std::string name_;
  Descriptor fd_;
  bool kept_ = false;
};

// Copies the extended attributes, which carry access control lists among
// other things. Attributes the process may not set (security labels, trusted
// attributes) are left to the directory's defaults; an access control list
// that cannot be copied fails the copy, since the file would otherwise be
// open to other users than before.
bool copy_extended_attributes(int from, int to) {
  ssize_t list_size = ::flistxattr(from, nullptr, 0);
  if (list_size <= 0) return true;  // none, or not supported here
  std::vector<char> names(static_cast<std::size_t>(list_size));
  list_size = ::flistxattr(from, names.data(), names.size());
  if (list_size < 0) return false;
  names.resize(static_cast<std::size_t>(list_size));
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    const bool essential = name.starts_with("system.posix_acl");
    ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    }
    if (size < 0 ||
        ::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0) != 0) {
      if (essential) return false;
    }
  }
  return true;
}

// Gives the new file the old one's owner (where the process may), its
// permission bits and its extended attributes. The bits are set after the
// bytes were written, since a write by an unprivileged process clears the
// set-user-ID and set-group-ID bits.
bool copy_identity(const struct stat& opened, int source, int fd) {
  struct stat made;
  if (::fstat(fd, &made) != 0) return false;
  if (made.st_uid != opened.st_uid || made.st_gid != opened.st_gid) {
    if (::fchown(fd, opened.st_uid, opened.st_gid) != 0 && made.st_gid != opened.st_gid) {
      (void)::fchown(fd, static_cast<uid_t>(-1), opened.st_gid);
    }
  }
  if (::fchmod(fd, opened.st_mode & 07777) != 0) return false;
  return copy_extended_attributes(source, fd);
}

// The outcome of an attempt to replace the file by renaming a new one over
// it: done, failed with the old file intact, or not possible here.
enum class Attempt { Done, Failed, NotPossible };

Attempt replace_by_rename(int fd, const struct stat& opened, const std::string& path,
                          const NewContent& content, IoError& error) {
  auto target = locate_target(path, opened);
  if (!target) return Attempt::NotPossible;
  auto temporary = TemporaryFile::create(*target);
  if (!temporary) return Attempt::NotPossible;

  if (auto written = content.write_new(temporary->fd()); !written) {
    error = written.error();
    return Attempt::Failed;
  }
  if (!copy_identity(opened, fd, temporary->fd())) return Attempt::NotPossible;
  if (int code = fsync_retrying(temporary->fd())) {
    error = IoError::from_errno(code);
    return Attempt::Failed;
  }
  if (int code = temporary->close_reporting()) {
    error = IoError::from_errno(code);
    return Attempt::Failed;
  }
  // The name must still hold the file that was opened for writing: a rename
  // never replaces a file that the process could not open for writing.
  struct stat now;
  if (::fstatat(target->dir.get(), target->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(now, opened)) {
    return Attempt::NotPossible;
  }
  if (::renameat(target->dir.get(), temporary->name().c_str(), target->dir.get(),
                 target->name.c_str()) != 0) {
    int code = errno;
    // A sticky directory refuses to replace another user's file, a mount
    // point cannot be replaced; the file itself may still be written.
    if (code == EPERM || code == EACCES || code == EBUSY) return Attempt::NotPossible;
    error = IoError::from_errno(code);
    return Attempt::Failed;
  }
  temporary->keep();
  // The new contents are in place once the rename is done; a directory that
  // cannot be flushed (some filesystems refuse) does not undo that.
  if (target->dir_can_sync) (void)fsync_retrying(target->dir.get());
  return Attempt::Done;
}

// Writes every byte at `offset`, whatever the descriptor's position.
std::expected<void, IoError> write_all_at(int fd, std::span<const std::uint8_t> bytes,
                                          std::uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return std::unexpected(IoError::fixed(kWriteZero));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Reads exactly `out.size()` bytes at `offset`; a file that ends sooner has
// changed under the save, which must not write a guess.
std::expected<void, IoError> read_exactly_at(int fd, std::span<std::uint8_t> out,
                                             std::uint64_t offset) {
  while (!out.empty()) {
    ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return std::unexpected(IoError::fixed("failed to fill whole buffer"));
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Copies [from, from + length) of `in` to `to` of `out` through a bounded
// buffer, front first, or back first where the ranges overlap with the
// target behind the source (a move of a range in one file to the right).
std::expected<void, IoError> copy_through_buffer(int in, std::uint64_t from, int out,
                                                 std::uint64_t to, std::uint64_t length,
                                                 bool back_first) {
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kCopyBufferSize]);
  std::uint64_t done = 0;
  while (done < length) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBufferSize, length - done));
    std::uint64_t at = back_first ? length - done - n : done;
    std::span<std::uint8_t> chunk(buffer.get(), n);
    if (auto r = read_exactly_at(in, chunk, from + at); !r) return r;
    if (auto w = write_all_at(out, chunk, to + at); !w) return w;
    done += n;
  }
  return {};
}

// The most one kernel copy call is asked for.
constexpr std::uint64_t kKernelCopyStep = 1u << 30;

// Copies a range of one file into another by the kernel; false where the
// kernel refuses (another file system, a kernel without it), so that the
// caller copies through a buffer. The file's end before the range ends is a
// failure, as for read_exactly_at.
std::expected<bool, IoError> kernel_copy(int in, std::uint64_t from, int out, std::uint64_t to,
                                         std::uint64_t length) {
  auto in_at = static_cast<off_t>(from);
  auto out_at = static_cast<off_t>(to);
  std::uint64_t done = 0;
  while (done < length) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kKernelCopyStep));
    ssize_t copied = ::copy_file_range(in, &in_at, out, &out_at, n, 0);
    if (copied < 0) {
      if (errno == EINTR) continue;
      if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EBADF || errno == EPERM)) {
        return false;
      }
      return os_error(errno);
    }
    if (copied == 0) return std::unexpected(IoError::fixed("failed to fill whole buffer"));
    done += static_cast<std::uint64_t>(copied);
  }
  return true;
}

}  // namespace

std::expected<void, IoError> BytesContent::write_new(int fd) const { return write_all(fd, bytes_); }

std::expected<void, IoError> BytesContent::write_over(int fd, std::uint64_t) const {
  return write_all_at(fd, bytes_, 0);
}

std::expected<void, IoError> LayoutContent::write_new(int fd) const {
  std::uint64_t at = 0;
  bool kernel = kernel_copy_;
  for (const audio::Layout::Piece& piece : layout_.pieces()) {
    if (!piece.from_original()) {
      std::span<const std::uint8_t> bytes(piece.bytes->data() + piece.offset, piece.length);
      if (auto w = write_all_at(fd, bytes, at); !w) return w;
    } else {
      bool copied = false;
      if (kernel) {
        auto k = kernel_copy(original_fd_, piece.offset, fd, at, piece.length);
        if (!k) return std::unexpected(k.error());
        copied = *k;
        kernel = copied;  // once refused, refused for the rest
      }
      if (!copied) {
        auto c = copy_through_buffer(original_fd_, piece.offset, fd, at, piece.length, false);
        if (!c) return c;
      }
    }
    at += piece.length;
  }
  return {};
}

std::expected<void, IoError> LayoutContent::write_over(int fd, std::uint64_t) const {
  // Pieces of the original keep their order, so a piece that moves towards
  // the start only ever lands on bytes that the pieces before it have
  // already left, and one that moves towards the end only on bytes that
  // the pieces after it have already left: the first are moved front to
  // back, the second back to front, and new bytes are written last.
  const auto& pieces = layout_.pieces();
  std::vector<std::uint64_t> starts(pieces.size());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    starts[i] = at;
    at += pieces[i].length;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    if (p.from_original() && starts[i] < p.offset) {
      if (auto c = copy_through_buffer(fd, p.offset, fd, starts[i], p.length, false); !c) return c;
    }
  }
  for (std::size_t i = pieces.size(); i-- > 0;) {
    const auto& p = pieces[i];
    if (p.from_original() && starts[i] > p.offset) {
      if (auto c = copy_through_buffer(fd, p.offset, fd, starts[i], p.length, true); !c) return c;
    }
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    if (p.from_original()) continue;
    std::span<const std::uint8_t> bytes(p.bytes->data() + p.offset, p.length);
    if (auto w = write_all_at(fd, bytes, starts[i]); !w) return w;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, IoError> read_whole_file(const std::string& path) {
  auto file = audio::FileSource::open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  return file->read_all();
}

std::expected<void, IoError> replace_opened_file_contents(int writable_fd, const std::string& path,
                                                          std::span<const std::uint8_t> bytes) {
  return replace_opened_file_contents(writable_fd, path, BytesContent(bytes));
}

std::expected<void, IoError> replace_opened_file_contents(int writable_fd, const std::string& path,
                                                          const NewContent& content) {
  if (has_nul(path)) return std::unexpected(IoError::fixed(kNulInPath));
  struct stat opened;
  if (::fstat(writable_fd, &opened) != 0) return os_error(errno);
  if (!S_ISREG(opened.st_mode)) return content.write_new(writable_fd);  // a device or a pipe
  if (opened.st_nlink == 1) {
    IoError error;
    switch (replace_by_rename(writable_fd, opened, path, content, error)) {
      case Attempt::Done:
        return {};
      case Attempt::Failed:
        return std::unexpected(std::move(error));
      case Attempt::NotPossible:
        break;
    }
  }
  return rewrite_in_place(writable_fd, opened, content);
}

std::expected<void, IoError> replace_file_contents(const std::string& path,
                                                   std::span<const std::uint8_t> bytes) {
  if (has_nul(path)) return std::unexpected(IoError::fixed(kNulInPath));
  // Opening for writing first is what decides whether the file may be
  // changed at all; a file that may not be written is never replaced.
  Descriptor file = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (!file.valid()) return os_error(errno);
  return replace_opened_file_contents(file.get(), path, bytes);
}

// ----- FileLock -----

namespace {

// What a lock stands for: a name (its directory's identity and the name in
// it), a file (its identity), or, when the directory cannot be found, the
// path text.
struct LockKey {
  enum class Kind { Name, File, Text };
  Kind kind = Kind::Text;
  dev_t device = 0;
  ino_t inode = 0;
  std::string text;
  auto operator<=>(const LockKey&) const = default;
};

LockKey name_key(const std::string& path) {
  LockKey key;
  key.text = path;
  if (has_nul(path)) return key;
  auto resolved = follow_last_links(path);
  if (!resolved) return key;
  auto [dir, name] = split_last_name(*resolved);
  struct stat info;
  if (name.empty() || ::stat(dir.c_str(), &info) != 0) {
    key.text = std::move(*resolved);
    return key;
  }
  key.kind = LockKey::Kind::Name;
  key.device = info.st_dev;
  key.inode = info.st_ino;
  key.text = std::move(name);
  return key;
}

std::optional<LockKey> file_key(const std::string& path) {
  struct stat info;
  if (has_nul(path) || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  LockKey key;
  key.kind = LockKey::Kind::File;
  key.device = info.st_dev;
  key.inode = info.st_ino;
  return key;
}

// One lockable thing, shared by everyone who holds it or waits for it, and
// forgotten by the registry when the last of them leaves.
struct LockSlot {
  LockKey key;
  std::size_t users = 0;  // guarded by the registry's mutex
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;  // guarded by `mutex`
};

class LockRegistry {
 public:
  // Never destroyed: a worker may still release a lock while the process
  // exits.
  static LockRegistry& instance() {
    static LockRegistry* registry = new LockRegistry;
    return *registry;
  }

  // Blocks until the slot of `key` is free, then holds it. The registry's
  // mutex is not held while waiting.
  std::shared_ptr<LockSlot> take(const LockKey& key) {
    std::shared_ptr<LockSlot> slot;
    {
      std::lock_guard guard(mutex_);
      auto& entry = slots_[key];
      if (!entry) {
        entry = std::make_shared<LockSlot>();
        entry->key = key;
      }
      ++entry->users;
      slot = entry;
    }
    std::unique_lock guard(slot->mutex);
    slot->released.wait(guard, [&] { return !slot->held; });
    slot->held = true;
    return slot;
  }

  void give_back(const std::shared_ptr<LockSlot>& slot) {
    {
      std::lock_guard guard(slot->mutex);
      slot->held = false;
    }
    slot->released.notify_one();
    std::lock_guard guard(mutex_);
    if (--slot->users == 0) slots_.erase(slot->key);
  }

 private:
  std::mutex mutex_;
  std::map<LockKey, std::shared_ptr<LockSlot>> slots_;
};

}  // namespace

// The name is locked first, then the file it holds. A save renames a new
// file over the name, so the file's identity changes under the holders of
// the name; the name stays. Hard links are other names of one file, which
// are written in place, so the file's lock orders them. Every holder takes
// the name before the file, so no two wait on each other.
struct FileLock::Hold {
  std::shared_ptr<LockSlot> name;
  std::shared_ptr<LockSlot> file;

  ~Hold() {
    LockRegistry& registry = LockRegistry::instance();
    if (file) registry.give_back(file);
    if (name) registry.give_back(name);
  }
};

FileLock FileLock::acquire(const std::string& path) {
  LockRegistry& registry = LockRegistry::instance();
  auto hold = std::make_unique<Hold>();
  hold->name = registry.take(name_key(path));
  // The file is looked up only once the name is held: no other holder in
  // this process can put a new file at the name meanwhile.
  if (auto key = file_key(path)) hold->file = registry.take(*key);
  return FileLock(std::move(hold));
}

FileLock::FileLock(std::unique_ptr<Hold> hold) : hold_(std::move(hold)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace tags
