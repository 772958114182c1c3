// Whole-file reads and the safe replacement of a file's contents.
//
// The replacement prefers a new file beside the old one, renamed over it once
// it is complete and on disk: a crash or a full disk at any moment then leaves
// either the old contents or the new ones, never a mixture, and the new file
// has no name until it is complete (O_TMPFILE), so a process killed while
// writing it leaves nothing behind. Where a rename would do the wrong thing
// (a file with several names, a device, a directory that cannot take a new
// entry) the bytes go through the writable handle in place, with the space
// reserved first so that a full disk fails before any old byte is
// overwritten, and a flushed copy of the old content kept until the rewrite
// is on disk, so that a process killed in the middle leaves the old content
// whole somewhere.
#include "file_replace.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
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
#include <cstdlib>
#include <cstring>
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
constexpr const char* kFillFailed = "failed to fill whole buffer";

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
    if (n == 0) return std::unexpected(IoError::fixed(kFillFailed));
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
    if (copied == 0) return std::unexpected(IoError::fixed(kFillFailed));
    done += static_cast<std::uint64_t>(copied);
  }
  return true;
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

std::string hex_word() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t word = random_word();
  std::string digits(16, '0');
  for (char& digit : digits) {
    digit = kHex[word & 0xF];
    word >>= 4;
  }
  return digits;
}

// "." + name + "." + 16 hex digits + "." + suffix, within the 255 bytes of
// a name.
std::string hidden_name(const std::string& name, std::string_view suffix) {
  constexpr std::size_t kMaxName = 255;
  const std::size_t decoration = 1 + 1 + 16 + 1 + suffix.size();
  return "." + name.substr(0, kMaxName - decoration) + "." + hex_word() + "." + std::string(suffix);
}

// Gives the file open at `fd` the name `name` in `dir`: by its descriptor
// where the process may (CAP_DAC_READ_SEARCH), else through /proc. 0, or
// the error number; ENOENT or EPERM where neither way is open.
int link_descriptor(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != ENOENT) return errno;
  const std::string through_proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, through_proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

bool unnamed_files_refused(int error) {
  // EOPNOTSUPP: a file system without O_TMPFILE; EISDIR, EINVAL: a kernel
  // or C library that does not know the flag.
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// A new file in a directory that gets a name only once it is complete.
// Where the file system allows, it is made without one (O_TMPFILE), so a
// process killed while the file is written leaves nothing behind; elsewhere
// it is made under a hidden temporary name, removed again unless the file
// is published.
class NewFile {
 public:
  // `stem` is the name the temporary names are made from. `unnamed`: try
  // O_TMPFILE first. Nullopt with `error` set when no file can be made.
  static std::optional<NewFile> create(int dir, const std::string& stem, bool unnamed, int& error) {
    if (unnamed) {
      Descriptor fd = openat_retrying(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd.valid()) return NewFile(dir, stem, std::move(fd), /*named=*/false);
      if (!unnamed_files_refused(errno)) {
        error = errno;
        return std::nullopt;
      }
    }
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::string name = hidden_name(stem, "tmp");
      Descriptor fd = openat_retrying(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd.valid()) {
        NewFile file(dir, stem, std::move(fd), /*named=*/true);
        file.name_ = std::move(name);
        return file;
      }
      if (errno != EEXIST) break;
    }
    error = errno;
    return std::nullopt;
  }

  NewFile(NewFile&& other) noexcept
      : dir_(other.dir_), stem_(std::move(other.stem_)), name_(std::move(other.name_)),
        fd_(std::move(other.fd_)), named_(std::exchange(other.named_, false)) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile() {
    fd_.reset();
    if (named_) (void)::unlinkat(dir_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  int close_reporting() { return fd_.close_reporting(); }

  // Gives an unnamed file its hidden temporary name (a named one has it
  // already): from here on a killed process leaves it behind. 0, or the
  // error number; ENOENT or EPERM where neither /proc nor the privilege to
  // link a descriptor is there, so that the caller can start over with a
  // named file.
  int name_it() {
    if (named_) return 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = hidden_name(stem_, "tmp");
      const int error = link_descriptor(fd_.get(), dir_, name);
      if (error == 0) {
        name_ = std::move(name);
        named_ = true;
        return 0;
      }
      if (error != EEXIST) return error;
    }
    return EEXIST;
  }

  // Gives the complete file `name` in its directory: replacing what is
  // there, or (without `replace`) only where nothing is. 0, or the error
  // number; the file is no longer removed once this succeeded.
  int publish(const std::string& name, bool replace) {
    // An unnamed file can be linked under its final name at once.
    if (!named_ && !replace) return link_descriptor(fd_.get(), dir_, name);
    if (int error = name_it()) return error;
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(dir_, name_.c_str(), dir_, name.c_str(), flags) != 0) {
      // A file system without RENAME_NOREPLACE: the name is a fresh random
      // one, so a plain rename is as good.
      if (flags == 0 || errno != EINVAL || ::renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) {
        return errno;
      }
    }
    named_ = false;  // the name is now the file's own
    return 0;
  }

 private:
  NewFile(int dir, std::string stem, Descriptor fd, bool named)
      : dir_(dir), stem_(std::move(stem)), fd_(std::move(fd)), named_(named) {}
  int dir_;
  std::string stem_;
  std::string name_;  // the temporary name, while `named_`
  Descriptor fd_;
  bool named_ = false;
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
  // An unnamed file first; a new named one where the unnamed one cannot be
  // given a name.
  for (bool unnamed : {true, false}) {
    int refused = 0;
    auto made = NewFile::create(target->dir.get(), target->name, unnamed, refused);
    if (!made) return Attempt::NotPossible;
    if (auto written = content.write_new(made->fd()); !written) {
      error = written.error();
      return Attempt::Failed;
    }
    if (!copy_identity(opened, fd, made->fd())) return Attempt::NotPossible;
    if (int code = fsync_retrying(made->fd())) {
      error = IoError::from_errno(code);
      return Attempt::Failed;
    }
    if (int code = made->name_it()) {
      if (unnamed && (code == ENOENT || code == EPERM)) continue;
      error = IoError::from_errno(code);
      return Attempt::Failed;
    }
    if (int code = made->close_reporting()) {
      error = IoError::from_errno(code);
      return Attempt::Failed;
    }
    // The name must still hold the file that was opened for writing: a
    // rename never replaces a file that the process could not open for
    // writing.
    struct stat now;
    if (::fstatat(target->dir.get(), target->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(now, opened)) {
      return Attempt::NotPossible;
    }
    if (int code = made->publish(target->name, /*replace=*/true)) {
      // A sticky directory refuses to replace another user's file, a mount
      // point cannot be replaced; the file itself may still be written.
      if (code == EPERM || code == EACCES || code == EBUSY) return Attempt::NotPossible;
      error = IoError::from_errno(code);
      return Attempt::Failed;
    }
    // The new contents are in place once the rename is done; a directory
    // that cannot be flushed (some filesystems refuse) does not undo that.
    if (target->dir_can_sync) (void)fsync_retrying(target->dir.get());
    return Attempt::Done;
  }
  return Attempt::NotPossible;
}

// Copies [from, from + length) of `in` to `to` of `out`: by the kernel
// where it can, through the bounded buffer elsewhere.
std::expected<void, IoError> copy_range(int in, std::uint64_t from, int out, std::uint64_t to,
                                        std::uint64_t length, bool& kernel) {
  if (kernel) {
    auto copied = kernel_copy(in, from, out, to, length);
    if (!copied) return std::unexpected(copied.error());
    if (*copied) return {};
    kernel = false;  // once refused, refused for the rest
  }
  return copy_through_buffer(in, from, out, to, length, false);
}

// The directory for the kept copy of an in-place rewrite when the file's own
// cannot take one.
std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return P_tmpdir;
}

// The old content of a file that is rewritten in place, kept in a flushed
// file of its own until the rewrite is on disk: beside the file where its
// directory takes a new file, else in the temporary directory. It is named
// ".<name>.<16 hex digits>.old" only once it is complete and flushed, and
// removed when the rewrite is.
class KeptCopy {
 public:
  static std::expected<KeptCopy, IoError> make(int fd, std::uint64_t size, const std::string& path) {
    auto resolved = follow_last_links(path).value_or(path);
    auto [dir_text, name] = split_last_name(resolved);
    std::optional<IoError> first_error;
    for (const std::string& dir : {dir_text, temporary_directory()}) {
      auto kept = make_in(dir, name, fd, size);
      if (kept) return kept;
      if (!first_error) first_error = kept.error();
    }
    return std::unexpected(*first_error);
  }

  KeptCopy(KeptCopy&&) noexcept = default;
  KeptCopy& operator=(KeptCopy&&) = delete;
  // A copy that was neither discarded nor put back stays: the file may be
  // damaged, and the copy is what was there.
  ~KeptCopy() = default;

  // Removes the copy once the rewrite is flushed.
  void discard() {
    if (::unlinkat(dir_.get(), name_.c_str(), 0) == 0 && can_sync_) (void)fsync_retrying(dir_.get());
    name_.clear();
  }

  // After a rewrite that failed part way: writes the old content back into
  // `fd` and flushes it, then removes the copy; where that fails too, the
  // copy stays for the user.
  void put_back(int fd, std::uint64_t size) {
    Descriptor copy = openat_retrying(dir_.get(), name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (!copy.valid()) return;
    bool kernel = true;
    if (!copy_range(copy.get(), 0, fd, 0, size, kernel)) return;
    if (ftruncate_retrying(fd, static_cast<off_t>(size)) != 0 || fsync_retrying(fd) != 0) return;
    discard();
  }

 private:
  KeptCopy(Descriptor dir, bool can_sync, std::string name)
      : dir_(std::move(dir)), can_sync_(can_sync), name_(std::move(name)) {}

  static std::expected<KeptCopy, IoError> make_in(const std::string& dir_text, const std::string& name,
                                                 int fd, std::uint64_t size) {
    bool can_sync = true;
    Descriptor dir = open_retrying(dir_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir.valid()) {
      dir = open_retrying(dir_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      can_sync = false;
      if (!dir.valid()) return os_error(errno);
    }
    for (bool unnamed : {true, false}) {
      int error = 0;
      auto made = NewFile::create(dir.get(), name, unnamed, error);
      if (!made) return os_error(error);
      bool kernel = true;
      if (auto copied = copy_range(fd, 0, made->fd(), 0, size, kernel); !copied) {
        return std::unexpected(copied.error());
      }
      if (int code = fsync_retrying(made->fd())) return os_error(code);
      std::string kept_name = hidden_name(name, "old");
      if (int code = made->publish(kept_name, /*replace=*/false)) {
        if (unnamed && (code == ENOENT || code == EPERM)) continue;
        return os_error(code);
      }
      if (can_sync) (void)fsync_retrying(dir.get());
      return KeptCopy(std::move(dir), can_sync, std::move(kept_name));
    }
    return os_error(EPERM);
  }

  Descriptor dir_;
  bool can_sync_ = true;
  std::string name_;  // empty once discarded
};

// A descriptor from which the old content of `fd` can be read: `fd` itself,
// or for a handle opened write-only a new one on the same file.
std::expected<Descriptor, IoError> readable_handle(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return os_error(errno);
  if ((flags & O_ACCMODE) != O_WRONLY) return Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  const std::string through_proc = "/proc/self/fd/" + std::to_string(fd);
  Descriptor readable = open_retrying(through_proc.c_str(), O_RDONLY | O_CLOEXEC);
  if (!readable.valid()) return os_error(errno);
  return readable;
}

// Rewrites the file through the open handle, so every name of it sees the new
// contents. Space for a longer content is reserved before the first byte is
// written: a full disk then refuses the save with the old contents whole.
// The old content is kept in a flushed copy while the file is rewritten,
// and put back where the rewrite fails part way.
std::expected<void, IoError> rewrite_in_place(int fd, const struct stat& opened, const std::string& path,
                                              const NewContent& content) {
  auto readable = readable_handle(fd);
  if (!readable) return std::unexpected(readable.error());
  if (!readable->valid()) return os_error(errno);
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
  auto kept = KeptCopy::make(readable->get(), static_cast<std::uint64_t>(old_size), path);
  if (!kept) {
    if (new_size > old_size) (void)ftruncate_retrying(fd, old_size);
    return std::unexpected(kept.error());
  }
  auto failed = [&](IoError error) {
    kept->put_back(fd, static_cast<std::uint64_t>(old_size));
    return std::unexpected(std::move(error));
  };
  if (auto written = content.write_over(fd, readable->get(), static_cast<std::uint64_t>(old_size));
      !written) {
    return failed(written.error());
  }
  if (int error = ftruncate_retrying(fd, new_size)) return failed(IoError::from_errno(error));
  if (int error = fsync_retrying(fd)) return failed(IoError::from_errno(error));
  kept->discard();
  return {};
}

}  // namespace

std::expected<void, IoError> BytesContent::write_new(int fd) const { return write_all(fd, bytes_); }

std::expected<void, IoError> BytesContent::write_over(int fd, int readable_fd,
                                                     std::uint64_t old_size) const {
  // Only the stretches that differ from the old content are written.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kCopyBufferSize]);
  for (std::uint64_t at = 0; at < bytes_.size(); at += kCopyBufferSize) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBufferSize, bytes_.size() - at));
    std::span<const std::uint8_t> wanted = bytes_.subspan(static_cast<std::size_t>(at), n);
    if (at + n <= old_size) {
      std::span<std::uint8_t> old(buffer.get(), n);
      if (auto r = read_exactly_at(readable_fd, old, at); !r) return r;
      if (std::equal(old.begin(), old.end(), wanted.begin())) continue;
    }
    if (auto w = write_all_at(fd, wanted, at); !w) return w;
  }
  return {};
}

std::expected<void, IoError> LayoutContent::write_new(int fd) const {
  std::uint64_t at = 0;
  bool kernel = kernel_copy_;
  for (const audio::Layout::Piece& piece : layout_.pieces()) {
    if (!piece.from_original()) {
      if (auto w = write_all_at(fd, piece.new_bytes(), at); !w) return w;
    } else if (auto c = copy_range(original_fd_, piece.offset, fd, at, piece.length, kernel); !c) {
      return c;
    }
    at += piece.length;
  }
  return {};
}

std::expected<void, IoError> LayoutContent::write_over(int fd, int readable_fd, std::uint64_t) const {
  // Pieces of the original keep their order, so a piece that moves towards
  // the start only ever lands on bytes that the pieces before it have
  // already left, and one that moves towards the end only on bytes that
  // the pieces after it have already left: the first are moved front to
  // back, the second back to front, and new bytes are written last.
  const auto& pieces = layout_.pieces();
  const auto& starts = layout_.starts();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    if (p.from_original() && starts[i] < p.offset) {
      if (auto c = copy_through_buffer(readable_fd, p.offset, fd, starts[i], p.length, false); !c) return c;
    }
  }
  for (std::size_t i = pieces.size(); i-- > 0;) {
    const auto& p = pieces[i];
    if (p.from_original() && starts[i] > p.offset) {
      if (auto c = copy_through_buffer(readable_fd, p.offset, fd, starts[i], p.length, true); !c) return c;
    }
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    if (p.from_original()) continue;
    if (auto w = write_all_at(fd, p.new_bytes(), starts[i]); !w) return w;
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
  return rewrite_in_place(writable_fd, opened, path, content);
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

// ----- ChangeTurn -----

namespace {

// The places taken for one thread and path text: tickets in the order they
// were taken, the one being served, and those given up before their turn.
struct TurnQueue {
  std::uint64_t next = 0;
  std::uint64_t serving = 0;
  std::vector<std::uint64_t> given_up;  // ahead of `serving`, in any order
};

using TurnKey = std::pair<std::thread::id, std::string>;

class TurnRegistry {
 public:
  // Never destroyed: a worker may still give a place up while the process
  // exits.
  static TurnRegistry& instance() {
    static TurnRegistry* registry = new TurnRegistry;
    return *registry;
  }

  std::uint64_t take(const TurnKey& key) {
    std::lock_guard guard(mutex_);
    return queues_[key].next++;
  }

  void wait(const TurnKey& key, std::uint64_t ticket) {
    std::unique_lock guard(mutex_);
    turned_.wait(guard, [&] { return queues_[key].serving == ticket; });
  }

  void give_up(const TurnKey& key, std::uint64_t ticket) {
    {
      std::lock_guard guard(mutex_);
      TurnQueue& queue = queues_[key];
      queue.given_up.push_back(ticket);
      // The turn passes over every place given up from the one served on.
      for (;;) {
        auto it = std::find(queue.given_up.begin(), queue.given_up.end(), queue.serving);
        if (it == queue.given_up.end()) break;
        queue.given_up.erase(it);
        ++queue.serving;
      }
      if (queue.serving == queue.next) queues_.erase(key);
    }
    turned_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turned_;
  std::map<TurnKey, TurnQueue> queues_;
};

}  // namespace

struct ChangeTurn::Place {
  TurnKey key;
  std::uint64_t ticket = 0;
  ~Place() { TurnRegistry::instance().give_up(key, ticket); }
};

ChangeTurn ChangeTurn::take(const std::string& path) {
  auto place = std::make_shared<Place>();
  place->key = TurnKey(std::this_thread::get_id(), path);
  place->ticket = TurnRegistry::instance().take(place->key);
  return ChangeTurn(std::move(place));
}

ChangeTurn::ChangeTurn(std::shared_ptr<Place> place) : place_(std::move(place)) {}
ChangeTurn::ChangeTurn(ChangeTurn&&) noexcept = default;
ChangeTurn& ChangeTurn::operator=(ChangeTurn&&) noexcept = default;
ChangeTurn::~ChangeTurn() = default;

void ChangeTurn::wait() {
  if (place_) TurnRegistry::instance().wait(place_->key, place_->ticket);
}

PathInTurn take_turn(std::string path) {
  ChangeTurn turn = ChangeTurn::take(path);
  return PathInTurn{std::move(path), std::move(turn)};
}

}  // namespace tags
