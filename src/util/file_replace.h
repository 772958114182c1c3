// Whole-file reads and safe replacement of a file's contents.
//
// A save never leaves a truncated or half-written file: the new contents go
// to a new file in the same directory (with the old file's permission bits,
// and its owner where the process may set it), made without a name where
// the file system allows (O_TMPFILE), are flushed, given a hidden name and
// renamed over the path; the directory is flushed after. A symbolic link's
// target is replaced and the link stays a link. A file with several hard
// links, or one in a directory where no new file can be made, is rewritten
// in place so that every name sees the new contents; before a byte of it
// changes, the old content is copied to a flushed file
// ".<name>.<16 hex digits>.old" beside it (in $TMPDIR or /tmp where its
// directory takes no new file), which is removed once the rewrite is
// flushed. Only the bytes that change are written in place.
//
// Calls in one process that change the same file (after resolving links) run
// one after another: each holds the file's lock from its first read to its
// last write (FileLock).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../audio/byte_source.h"
#include "../audio/layout.h"

namespace tags {

// What a replacement writes: its length, and how it puts itself into a new
// file or over the old one.
class NewContent {
 public:
  virtual ~NewContent() = default;
  virtual std::uint64_t size() const = 0;
  // Writes the whole content into `fd`, a new empty file, from offset 0.
  virtual std::expected<void, audio::IoError> write_new(int fd) const = 0;
  // Turns the file `fd`, which holds the old content of `old_size` bytes,
  // into this content, with room for it already reserved, writing only what
  // changes; `readable_fd` reads the same file. The caller cuts the file to
  // size() and flushes it.
  virtual std::expected<void, audio::IoError> write_over(int fd, int readable_fd,
                                                         std::uint64_t old_size) const = 0;
};

// Bytes held in memory.
class BytesContent final : public NewContent {
 public:
  explicit BytesContent(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<void, audio::IoError> write_new(int fd) const override;
  std::expected<void, audio::IoError> write_over(int fd, int readable_fd,
                                                 std::uint64_t old_size) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// A save's layout over the original file open at `original_fd`: new bytes
// from memory, unchanged ranges copied from the original by the kernel
// (copy_file_range), or through a bounded buffer where the kernel refuses
// or `kernel_copy` is off. Written over the original itself, ranges that
// move are moved through the bounded buffer in an order that never
// overwrites a byte before it was moved, and ranges that stay are not
// touched.
class LayoutContent final : public NewContent {
 public:
  LayoutContent(const audio::Layout& layout, int original_fd, bool kernel_copy = true)
      : layout_(layout), original_fd_(original_fd), kernel_copy_(kernel_copy) {}
  std::uint64_t size() const override { return layout_.size(); }
  std::expected<void, audio::IoError> write_new(int fd) const override;
  std::expected<void, audio::IoError> write_over(int fd, int readable_fd,
                                                 std::uint64_t old_size) const override;

 private:
  const audio::Layout& layout_;
  int original_fd_;
  bool kernel_copy_;
};

// The size of the buffer through which bytes are copied where the kernel
// does not copy them.
inline constexpr std::size_t kCopyBufferSize = 1 << 20;

// Reads the whole file: read-only, close-on-exec, interrupted calls retried;
// a directory opens but fails on its first read (EISDIR).
std::expected<std::vector<std::uint8_t>, audio::IoError> read_whole_file(const std::string& path);

// Makes the file at `path` hold exactly `bytes`. A path that does not exist
// yet is created with 0666 & ~umask. A file that may not be opened for
// writing is refused with the open's error and keeps its contents. On any
// failure the old contents stay as they were.
std::expected<void, audio::IoError> replace_file_contents(const std::string& path,
                                                          std::span<const std::uint8_t> bytes);

// The same replacement for a caller that has already opened the file for
// writing (read-write or write-only): `writable_fd` is that handle and proves
// the file may be written; `path` is the name it was opened by. The new file
// is renamed over the path only while the path (links followed) still names
// the opened file; otherwise, and for hard-linked files, non-regular files
// and directories that cannot take a new file, the bytes go through
// `writable_fd` in place. The handle stays open and its position is left
// alone. The caller holds the file's FileLock.
std::expected<void, audio::IoError> replace_opened_file_contents(int writable_fd,
                                                                 const std::string& path,
                                                                 std::span<const std::uint8_t> bytes);
std::expected<void, audio::IoError> replace_opened_file_contents(int writable_fd,
                                                                 const std::string& path,
                                                                 const NewContent& content);

// Serialises the changing operations of this process on one file. Holding
// the lock of a path blocks other holders of the same file until it is
// released: the same name once symbolic links are followed (a save may put a
// new file at the name), and the same file reached by another hard link.
// Paths whose directory cannot be found lock on their text.
// The lock is not recursive: neither replace function takes it, so a caller
// that holds it may call them. A lock may be released on another thread than
// the one that acquired it. Thread-safe.
class FileLock {
 public:
  static FileLock acquire(const std::string& path);
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

 private:
  struct Hold;
  explicit FileLock(std::unique_ptr<Hold> hold);
  std::unique_ptr<Hold> hold_;
};

// The place of one change of a file in the order of the calls that asked
// for it. A call takes its place when it is made, before it is queued for a
// worker, and with no file-system call, since the calls of one thread (one
// JavaScript environment) must change a file in the order in which they
// were made. The change waits for its turn before it takes the file's
// FileLock, and gives its place up when it ends (the destructor), done or
// not. Places are kept per thread and path text: two calls that name one
// file by different texts, or come from different threads, are only
// serialised by FileLock.
//
// Waiting blocks the waiting thread. A worker pool that starts tasks in the
// order they were queued never waits on a change that has not started: the
// change before it in its thread's order was queued before it.
// Thread-safe.
class ChangeTurn {
 public:
  static ChangeTurn take(const std::string& path);
  ChangeTurn(ChangeTurn&&) noexcept;
  ChangeTurn& operator=(ChangeTurn&&) noexcept;
  ~ChangeTurn();

  // Blocks until every change of the same thread and path text whose place
  // was taken before this one has given its place up.
  void wait();

 private:
  struct Place;
  explicit ChangeTurn(std::shared_ptr<Place> place);
  std::shared_ptr<Place> place_;
};

// A path, with the place in the order of changes that its call took.
struct PathInTurn {
  std::string path;
  ChangeTurn turn;
};
PathInTurn take_turn(std::string path);

}  // namespace tags
