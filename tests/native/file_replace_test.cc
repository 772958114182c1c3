// Whole-file reads, safe replacement and the per-file lock.
#include "util/file_replace.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 7i + i/251, cut to 8 bits. The 7i term alone would repeat every 256 bytes; the
// slow i/251 term shifts each repeat, so a block written at the wrong offset is noticed. With seed
// 1 the bytes start 1, 8, 15, and byte 251 is 1 + 1757 + 1 = 1759, which is 223 after the cut. Two
// different seeds differ at every position, so old and new content cannot be confused.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// An existing file is cut and rewritten under its old inode, so its mode and its other hard links
// stay. The tests that refill a linked file between rounds rely on this. ASSERT_TRUE needs a
// function that returns void.
void put_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened comes back as no bytes, the same as an empty one.
Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The directory gives its entries in no fixed order, so they are sorted for comparison. Names that
// begin with a dot are included and sort before letters, which places a hidden copy ahead of
// "song.mp3". Comparing the whole list is how the tests notice a leftover temporary file.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Follows symbolic links, so a link reports its target's inode and mode. ASSERT cannot be used in
// a function that returns a value; a failed stat is recorded and a zeroed structure is returned.
struct stat stat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path << ": " << std::strerror(errno);
  return info;
}

// Builds the expected text straight from the error number, so that the comparisons do not lean on
// audio::describe_io_error for both sides.
std::string os_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// A private directory under /tmp that any user may enter, so that the
// unprivileged runs can reach the files inside.
class FileReplaceDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern_text = "/tmp/file-replace-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer. It
    // makes the directory with mode 0700, which the chmod below widens before another user has to
    // enter it.
    ASSERT_NE(::mkdtemp(pattern_text.data()), nullptr);
    dir_ = pattern_text;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    // A test may leave the directory at 0555, where an owner other than root could not delete
    // entries. Write permission is therefore added back before the removal. The error_code forms
    // keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// ----- read_whole_file -----

class FileReplaceRead : public FileReplaceDir {};

TEST_F(FileReplaceRead, ReturnsEveryByteWhateverTheSize) {
  // Size 0 must succeed with no bytes rather than count as a failure. The size is printed with
  // each check, because the loop reuses one file name.
  for (std::size_t size : {0u, 1u, 8191u, 8192u, 70001u}) {
    const Bytes content = pattern(size, 3);
    put_file(at("song"), content);
    auto read = tags::read_whole_file(at("song"));
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(*read, content) << size;
  }
}

// A FIFO holds no audio to read by position: it reads as empty at once,
// without waiting for a writer to open it.
TEST_F(FileReplaceRead, FifoReadsAsEmptyWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  auto read = tags::read_whole_file(at("pipe"));
  ASSERT_TRUE(read) << audio::describe_io_error(read.error());
  EXPECT_TRUE(read->empty());
}

TEST_F(FileReplaceRead, FailuresCarryTheErrorOfTheOpenOrFirstRead) {
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0755), 0);
  struct Case {
    std::string path;
    int code;
    std::string text;
  };
  // Code 0 goes with the fixed text: that error has no system number. The length of 4 keeps the
  // NUL and the "b" in the path, where the bare literal would stop after "/a".
  const Case cases[] = {
      {at("missing.mp3"), ENOENT, os_text(ENOENT)},
      {at("folder"), EISDIR, os_text(EISDIR)},
      {at("folder") + std::string("/a\0b", 4), 0, "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    auto read = tags::read_whole_file(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path;
    EXPECT_EQ(audio::describe_io_error(read.error()), c.text) << c.path;
  }
  // The failed read must not have made the missing file.
  EXPECT_FALSE(fs::exists(at("missing.mp3")));
}

// ----- replace_file_contents -----

class FileReplace : public FileReplaceDir {};

TEST_F(FileReplace, LeavesExactlyTheNewBytesAndThePermissionBits) {
  struct Case {
    std::size_t old_size;
    std::size_t new_size;
  };
  // The pairs cover shrinking, growing, emptying, filling an empty file and keeping the length.
  // Each runs both ways, since a file with two names is written in place: there 1000 -> 10 must
  // also cut off the old tail, and 10 -> 100000 must extend the file.
  const Case cases[] = {{1000, 10}, {10, 100000}, {100, 0}, {0, 5000}, {4096, 4096}};
  for (bool hard_linked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.old_size << " -> " << c.new_size
                                        << (hard_linked ? " (two names)" : " (one name)"));
      const std::string path = at("song.mp3");
      const std::string second = at("second-name.mp3");
      // Both names go before each round. A second name left from the round before would make link
      // fail, and it would also turn a one-name case into a two-name one. Removing a name that
      // does not exist is not an error.
      fs::remove(path);
      fs::remove(second);
      put_file(path, pattern(c.old_size, 1));
      // 0640 differs from the 0644 that a new file gets under the common mask 022, so a
      // replacement that forgot to carry the bits over would be seen.
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
      if (hard_linked) {
        ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
      }
      // The inode number tells the two routes apart afterwards: the same number means the file was
      // written in place, another means a new file took over the name.
      const ino_t old_inode = stat_of(path).st_ino;

      const Bytes content = pattern(c.new_size, 9);
      auto replaced = tags::replace_file_contents(path, content);
      ASSERT_TRUE(replaced) << audio::describe_io_error(replaced.error());

      EXPECT_EQ(file_bytes(path), content);
      // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits.
      EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
      if (hard_linked) {
        // Every name keeps seeing the one file, which now holds the new bytes.
        EXPECT_EQ(stat_of(path).st_ino, old_inode);
        EXPECT_EQ(stat_of(path).st_nlink, 2u);
        EXPECT_EQ(file_bytes(second), content);
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"second-name.mp3", "song.mp3"}));
      } else {
        // A single name gets a complete new file: the old one is never
        // half overwritten.
        EXPECT_NE(stat_of(path).st_ino, old_inode);
        EXPECT_EQ(names_in(dir_), std::vector<std::string>{"song.mp3"});
      }
    }
  }
}

TEST_F(FileReplace, SymbolicLinksStayLinksAndTheirTargetIsReplaced) {
  ASSERT_EQ(::mkdir(at("data").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("links").c_str(), 0755), 0);
  put_file(at("data/target.mp3"), pattern(3000, 1));
  // An unusual mode on the target, so that the later check shows the bits were taken from the file
  // at the end of the chain.
  ASSERT_EQ(::chmod(at("data/target.mp3").c_str(), 0604), 0);
  // A chain: links/outer -> inner (relative, same directory) -> ../data/target.mp3.
  ASSERT_EQ(::symlink("../data/target.mp3", at("links/inner").c_str()), 0);
  // A relative link text is resolved from the directory that holds the link, so "inner" means
  // links/inner whatever the working directory is.
  ASSERT_EQ(::symlink("inner", at("links/outer").c_str()), 0);

  const Bytes content = pattern(5000, 4);
  auto replaced = tags::replace_file_contents(at("links/outer"), content);
  ASSERT_TRUE(replaced) << audio::describe_io_error(replaced.error());

  for (const char* link : {"links/inner", "links/outer"}) {
    struct stat info {};
    // lstat describes the link itself; stat would follow it and could not show that a link had
    // turned into a regular file.
    ASSERT_EQ(::lstat(at(link).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
  }
  EXPECT_EQ(fs::read_symlink(at("links/outer")), "inner");
  EXPECT_EQ(fs::read_symlink(at("links/inner")), "../data/target.mp3");
  EXPECT_EQ(file_bytes(at("data/target.mp3")), content);
  EXPECT_EQ(stat_of(at("data/target.mp3")).st_mode & 07777, 0604u);
  // Both directories are listed, since a temporary file could be left beside the target or beside
  // the links.
  EXPECT_EQ(names_in(at("data")), std::vector<std::string>{"target.mp3"});
  EXPECT_EQ(names_in(at("links")), (std::vector<std::string>{"inner", "outer"}));
}

TEST_F(FileReplace, MissingPathIsCreatedWithTheFileCreationMask) {
  // The mask belongs to the whole process, so it is put back right after the call, before any
  // assertion can leave the test. With 027 a file created as 0666 ends up as 0666 & ~027 = 0640,
  // the mode expected below.
  const mode_t previous = ::umask(027);
  const Bytes content = pattern(300, 2);
  auto replaced = tags::replace_file_contents(at("new.mp3"), content);
  ::umask(previous);
  ASSERT_TRUE(replaced) << audio::describe_io_error(replaced.error());
  EXPECT_EQ(file_bytes(at("new.mp3")), content);
  EXPECT_EQ(stat_of(at("new.mp3")).st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"new.mp3"});
}

TEST_F(FileReplace, DirectoryAndNulPathAreRefusedAndNothingIsMade) {
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0755), 0);
  auto directory = tags::replace_file_contents(at("folder"), pattern(10, 0));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, EISDIR);
  EXPECT_EQ(audio::describe_io_error(directory.error()), os_text(EISDIR));
  EXPECT_TRUE(names_in(at("folder")).empty());

  // The length of 2 keeps the NUL and the "b" after "a".
  auto nul = tags::replace_file_contents(at("a") + std::string("\0b", 2), pattern(10, 0));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, 0);
  EXPECT_EQ(audio::describe_io_error(nul.error()), "file name contained an unexpected NUL byte");
  // A path cut at the NUL would have made a file called "a"; the listing shows only the folder.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"folder"});
}

TEST_F(FileReplace, OwnerAndExtendedAttributesAreKept) {
  const std::string path = at("song.mp3");
  put_file(path, pattern(200, 1));
  // Changing the owner takes root, and the attribute below depends on the file system. Each is
  // attempted and later checked only if it could be set, so the test is skipped just when neither
  // works.
  const bool can_chown = ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
  const bool has_attribute = ::setxattr(path.c_str(), "user.note", "kept", 4, 0) == 0;
  if (!can_chown && !has_attribute) GTEST_SKIP() << "neither chown (needs root) nor user attributes work here";

  auto replaced = tags::replace_file_contents(path, pattern(400, 5));
  ASSERT_TRUE(replaced) << audio::describe_io_error(replaced.error());
  EXPECT_EQ(file_bytes(path), pattern(400, 5));
  if (can_chown) {
    EXPECT_EQ(stat_of(path).st_uid, 65534u);
    EXPECT_EQ(stat_of(path).st_gid, 65534u);
  }
  if (has_attribute) {
    char value[16] = {};
    // The attribute is stored as 4 bytes without a terminator. The zeroed 16-byte buffer supplies
    // the NUL that the string comparison needs.
    ASSERT_EQ(::getxattr(path.c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
}

TEST_F(FileReplace, OpenedFileIsWrittenThroughItsHandleWhenItsNameNowHoldsAnother) {
  const std::string path = at("song.mp3");
  put_file(path, pattern(100, 1));
  // The handle stays tied to the file that is open now. Once the rename below takes the name away,
  // that file has no name left and lives on only through this handle.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Someone else puts another file at the name after it was opened.
  put_file(at("other.mp3"), pattern(50, 7));
  // From here the path and the handle refer to two different files: 50 bytes of seed 7 by name,
  // 100 bytes of seed 1 by handle.
  ASSERT_EQ(::rename(at("other.mp3").c_str(), path.c_str()), 0);

  const Bytes content = pattern(80, 3);
  auto replaced = tags::replace_opened_file_contents(fd, path, content);
  ASSERT_TRUE(replaced) << audio::describe_io_error(replaced.error());
  // The file at the name was never opened for writing and is not replaced;
  // the opened file got the bytes.
  EXPECT_EQ(file_bytes(path), pattern(50, 7));
  // The buffer is larger than both the old 100 bytes and the new 80, so a file that was
  // overwritten but not cut would return 100 and fail the length check.
  Bytes through_handle(200);
  // pread starts at the given offset 0, wherever the handle's own position stands.
  ssize_t n = ::pread(fd, through_handle.data(), through_handle.size(), 0);
  ASSERT_EQ(n, 80);
  through_handle.resize(80);
  EXPECT_EQ(through_handle, content);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"song.mp3"});
  ::close(fd);
}

TEST_F(FileReplace, OpenedFileVariantReplacesAndLeavesTheHandleAlone) {
  const std::string path = at("song.mp3");
  put_file(path, pattern(100, 1));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Moves the position away from 0, so that a change made during the replacement can be detected
  // afterwards.
  ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);

  const Bytes content = pattern(3000, 8);
  auto replaced = tags::replace_opened_file_contents(fd, path, content);
  ASSERT_TRUE(replaced) << audio::describe_io_error(replaced.error());
  EXPECT_EQ(file_bytes(path), content);
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
  // A seek by 0 from the current place moves nothing and returns the position, which must still be
  // 17.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"song.mp3"});
  ::close(fd);
}

// ----- Runs without privileges -----

// The user the unprivileged runs act as: nobody when the tests run as root
// (root ignores permission bits), otherwise the user running them.
uid_t unprivileged_uid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }
// As root this is the group the child switches to. Otherwise the user already owns the files made
// here, so the chown calls in the tests change nothing and succeed.
gid_t unprivileged_gid() { return ::geteuid() == 0 ? 65534 : ::getegid(); }

// Runs `body` without privileges: in a child process that drops root, or
// right here when the tests already run unprivileged. The body returns an
// empty text when everything held, else what went wrong. Sets `skip` when
// privileges cannot be dropped.
std::string run_unprivileged(const std::function<std::string()>& body, std::string& skip) {
  // On this path the body runs in the test process. In the forked case it works on a copy of
  // memory, and whatever it stores in captured variables is lost to the parent. Bodies must
  // therefore do such checks themselves and report through the returned text.
  if (::geteuid() != 0) return body();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child < 0) return "fork failed";
  // The child holds a copy of the running test. It leaves through _exit and never returns from
  // here, since a return would run the rest of the test and the fixture's cleanup a second time,
  // on the same directory.
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    // The order matters: groups first, then the group id, then the user id, because after the user
    // id is dropped the process may no longer change the others. Setting the real, effective and
    // saved ids together leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      // The first letter tells the parent what follows: "S" a reason to skip, "R" the body's
      // result. A body that found nothing wrong still sends "R", so an empty report means that the
      // child sent nothing.
      report = std::string("S") + "cannot drop privileges: " + std::strerror(errno);
    } else {
      report = "R" + body();
    }
    const char* data = report.data();
    std::size_t left = report.size();
    // write may accept fewer bytes than asked for, so the rest is sent in further rounds. An error
    // ends the loop and leaves the report short.
    while (left > 0) {
      ssize_t n = ::write(pipe_fds[1], data, left);
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  // Reads until end of file, which comes only once no write end is open; hence the parent closes
  // its own copy first. The pipe is drained before waitpid, as a child with a report larger than
  // the pipe could otherwise block in write while the parent waits for it to end.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // A signal that interrupts the read is not the end of the report, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked before the report, so a crash counts as a failure even if some text had arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the unprivileged child did not exit cleanly";
  if (report.empty()) return "the unprivileged child reported nothing";
  // A skip also returns an empty text, which looks like success. Callers must therefore look at
  // `skip` before the result.
  if (report[0] == 'S') {
    skip = report.substr(1);
    return {};
  }
  return report.substr(1);
}

class FileReplaceUnprivileged : public FileReplaceDir {};

TEST_F(FileReplaceUnprivileged, FileThatMayNotBeWrittenIsRefusedWithError13) {
  // The directory is writable by the user, so only the open of the file
  // itself can refuse.
  ASSERT_EQ(::chown(dir_.c_str(), unprivileged_uid(), unprivileged_gid()), 0);
  const std::string path = at("song.mp3");
  const Bytes old_content = pattern(700, 1);
  put_file(path, old_content);
  ASSERT_EQ(::chown(path.c_str(), unprivileged_uid(), unprivileged_gid()), 0);
  // The file belongs to the user, but its mode gives nobody write permission, the owner included.
  // Root would pass such a check, which is why the replacement runs unprivileged.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(::symlink("song.mp3", at("link.mp3").c_str()), 0);

  std::string skip;
  std::string failure = run_unprivileged(
      [&]() -> std::string {
        // Through the link too, the refusal must come from the target's mode, as a symbolic link
        // has no effective permissions of its own.
        for (const std::string& name : {path, at("link.mp3")}) {
          auto replaced = tags::replace_file_contents(name, pattern(900, 5));
          if (replaced) return name + ": the replace succeeded";
          if (replaced.error().code != EACCES) return name + ": " + audio::describe_io_error(replaced.error());
          if (audio::describe_io_error(replaced.error()) != os_text(EACCES)) return "wrong text";
        }
        return {};
      },
      skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(failure, "");
  // Checked from the test process after the body has ended: content, mode and names must be as
  // they were, with no temporary file beside them.
  EXPECT_EQ(file_bytes(path), old_content);
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0444u);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"link.mp3", "song.mp3"}));
}

TEST_F(FileReplaceUnprivileged, DirectoryThatCannotTakeANewFileIsWrittenInPlace) {
  const std::string path = at("song.mp3");
  put_file(path, pattern(5000, 1));
  ASSERT_EQ(::chown(path.c_str(), unprivileged_uid(), unprivileged_gid()), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const ino_t inode = stat_of(path).st_ino;
  // Without write permission no name can be added to the directory or replaced in it, while the
  // file itself, at 0644, can still be written by its owner. The mode changes last because
  // put_file needs to create the file first.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);

  std::string skip;
  const Bytes content = pattern(9000, 6);
  std::string failure = run_unprivileged(
      [&]() -> std::string {
        auto replaced = tags::replace_file_contents(path, content);
        if (!replaced) return audio::describe_io_error(replaced.error());
        return {};
      },
      skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(failure, "");
  EXPECT_EQ(file_bytes(path), content);
  // The same inode number shows that the bytes went into the existing file.
  EXPECT_EQ(stat_of(path).st_ino, inode);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"song.mp3"});
}

// ----- What a process killed in the middle would leave -----

// Bytes to write that look, while they are written, at what a killed
// process would leave in the watched directories: the names there, and the
// content of every kept copy (a name ending in ".old").
class WatchingContent final : public tags::NewContent {
 public:
  WatchingContent(Bytes bytes, std::vector<std::string> dirs) : bytes_(std::move(bytes)), dirs_(std::move(dirs)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  // The directories are recorded when the writer is called: after the replacement has prepared its
  // files and before any new byte goes in. The writing itself is left to BytesContent, so watching
  // does not alter the outcome.
  std::expected<void, audio::IoError> write_new(int fd) const override {
    look();
    return tags::BytesContent(bytes_).write_new(fd);
  }
  // Same order as above. Here the record shows whether a complete copy of the old content already
  // existed before the first byte was overwritten.
  std::expected<void, audio::IoError> write_over(int fd, int readable_fd, std::uint64_t old_size) const override {
    look();
    return tags::BytesContent(bytes_).write_over(fd, readable_fd, old_size);
  }

  // Mutable, because the write functions are const and still have to record. Nothing clears these
  // lists, so one object serves one replacement; a second would add to the counts that the tests
  // compare.
  mutable std::vector<std::string> names;  // "dir/name", sorted per directory
  mutable std::vector<Bytes> kept;

 private:
  // Goes through the directories in the order given to the constructor, so the names of the first
  // come before those of the second. The temporary-directory test relies on this when it looks at
  // names[1].
  void look() const {
    for (const std::string& dir : dirs_) {
      for (const std::string& name : names_in(dir)) {
        names.push_back(dir + "/" + name);
        // The copy's bytes are read now, since the copy is removed once the replacement is done.
        if (name.ends_with(".old")) kept.push_back(file_bytes(dir + "/" + name));
      }
    }
  }
  Bytes bytes_;
  std::vector<std::string> dirs_;
};

// O_TMPFILE makes a file without a directory entry, which vanishes when its handle is closed, so
// the probe leaves nothing behind. Any failure to open counts as no.
bool takes_unnamed_files(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class FileReplaceKill : public FileReplaceDir {};

TEST_F(FileReplaceKill, TheNewFileHasNoNameWhileItIsWritten) {
  if (!takes_unnamed_files(dir_)) GTEST_SKIP() << "this file system makes no unnamed files";
  const std::string path = at("song.mp3");
  put_file(path, pattern(3000, 1));
  WatchingContent content(pattern(5000, 2), {dir_});
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto replaced = tags::replace_opened_file_contents(fd, path, content);
  ::close(fd);
  ASSERT_TRUE(replaced) << audio::describe_io_error(replaced.error());
  // One entry, the song itself: a temporary file with a name would have been listed as a second
  // one.
  EXPECT_EQ(content.names, std::vector<std::string>{path});
  EXPECT_EQ(file_bytes(path), pattern(5000, 2));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"song.mp3"});
}

TEST_F(FileReplaceKill, InPlaceTheOldContentIsKeptBesideTheFileUntilTheRewriteIsFlushed) {
  const std::string path = at("song.mp3");
  const Bytes old_content = pattern(3000, 1);
  put_file(path, old_content);
  // The second name forces the in-place route, as a new file at one name would leave the other
  // name on the old content.
  ASSERT_EQ(::link(path.c_str(), at("other.mp3").c_str()), 0);
  // One size above the old 3000 bytes and one below, so the rewrite has to extend the file once
  // and cut it once.
  for (std::size_t new_size : {std::size_t{5000}, std::size_t{1000}}) {
    SCOPED_TRACE(new_size);
    // Restores the old content for the second round through the same inode, so the two names stay
    // linked.
    put_file(path, old_content);
    WatchingContent content(pattern(new_size, 2), {dir_});
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto replaced = tags::replace_opened_file_contents(fd, path, content);
    ::close(fd);
    ASSERT_TRUE(replaced) << audio::describe_io_error(replaced.error());
    // Three names while the bytes went in: the file's two and its copy.
    ASSERT_EQ(content.names.size(), 3u);
    // The copy's name begins with a dot and so sorts ahead of "other.mp3" and "song.mp3", which
    // makes it the first entry.
    EXPECT_TRUE(content.names[0].starts_with(dir_ + "/.song.mp3.")) << content.names[0];
    ASSERT_EQ(content.kept.size(), 1u);
    // The copy was already complete when the rewrite began; a partial one could not bring the file
    // back.
    EXPECT_EQ(content.kept[0], old_content);
    // Read through the other name, which sees the new bytes only if the shared file itself was
    // written.
    EXPECT_EQ(file_bytes(at("other.mp3")), pattern(new_size, 2));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"other.mp3", "song.mp3"}));
  }
}

// A rewrite that fails part way (here after it has overwritten the start)
// puts the kept copy back: the file holds its old content again.
class FailingOverContent final : public tags::NewContent {
 public:
  // Announces 2000 bytes, of which write_over writes just the first 500.
  std::uint64_t size() const override { return 2000; }
  // Reports success without writing. If the replacement took the new-file route, it would not fail
  // with EIO, and the test that uses this class would notice.
  std::expected<void, audio::IoError> write_new(int) const override { return {}; }
  std::expected<void, audio::IoError> write_over(int fd, int, std::uint64_t) const override {
    // 500 bytes of 0xEE go over the start of the file before the error is returned, so the old
    // content can come back only if it is actually restored.
    const Bytes garbage(500, 0xEE);
    if (::pwrite(fd, garbage.data(), garbage.size(), 0) != 500) return std::unexpected(audio::IoError::from_errno(errno));
    return std::unexpected(audio::IoError::from_errno(EIO));
  }
};

TEST_F(FileReplaceKill, InPlaceARewriteThatFailsPartWayPutsTheOldContentBack) {
  const std::string path = at("song.mp3");
  const Bytes old_content = pattern(3000, 1);
  put_file(path, old_content);
  ASSERT_EQ(::link(path.c_str(), at("other.mp3").c_str()), 0);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto replaced = tags::replace_opened_file_contents(fd, path, FailingOverContent());
  ::close(fd);
  ASSERT_FALSE(replaced);
  // The caller gets the error that stopped the rewrite, even though the old content was put back
  // afterwards.
  EXPECT_EQ(replaced.error().code, EIO);
  EXPECT_EQ(file_bytes(path), old_content);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"other.mp3", "song.mp3"}));
}

TEST_F(FileReplaceKill, InPlaceInADirectoryWithoutRoomTheCopyGoesToTheTemporaryDirectory) {
  const std::string files = at("files");
  const std::string temporary = at("temporary");
  const std::string closed = at("closed");
  for (const std::string& dir : {files, temporary, closed}) ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Handed to the unprivileged user, so that the kept copy can be created there.
  ASSERT_EQ(::chown(temporary.c_str(), unprivileged_uid(), unprivileged_gid()), 0);
  const std::string path = files + "/song.mp3";
  const Bytes old_content = pattern(4000, 1);
  put_file(path, old_content);
  ASSERT_EQ(::chown(path.c_str(), unprivileged_uid(), unprivileged_gid()), 0);
  // No new name can be made beside the song, so it has to be written in place and its copy has to
  // go elsewhere. The song's own mode still lets its owner write it.
  ASSERT_EQ(::chmod(files.c_str(), 0555), 0);

  std::string skip;
  // The order of the two directories fixes the order of the recorded names: the song first, then
  // the copy.
  WatchingContent content(pattern(6000, 2), {files, temporary});
  std::string failure = run_unprivileged(
      [&]() -> std::string {
        ::setenv("TMPDIR", temporary.c_str(), 1);
        // A first replacement by path, without watching. The watched one below goes through an
        // open handle.
        auto replaced = tags::replace_file_contents(path, pattern(6000, 2));
        if (!replaced) return "first: " + audio::describe_io_error(replaced.error());
        // Puts the old content back by hand. The first replacement left 6000 bytes, so writing the
        // 4000 old ones leaves a tail of 2000, which the truncation removes.
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return "open failed";
        ::pwrite(fd, old_content.data(), old_content.size(), 0);
        ::ftruncate(fd, static_cast<off_t>(old_content.size()));
        replaced = tags::replace_opened_file_contents(fd, path, content);
        ::close(fd);
        if (!replaced) return "watched: " + audio::describe_io_error(replaced.error());
        // Checked inside the body, because after a fork `content` is filled only in the child's
        // memory.
        if (content.kept.size() != 1 || content.kept[0] != old_content) return "no kept copy of the old content";
        // Two entries are expected: the song in the first directory and the copy in the second,
        // the latter recognised by its ".song.mp3." beginning.
        if (content.names.size() != 2 || !content.names[1].starts_with(temporary + "/.song.mp3.")) {
          return "the copy is not in the temporary directory";
        }
        if (!names_in(temporary).empty()) return "the copy was not removed";
        // Where no directory takes the copy, nothing is changed.
        ::setenv("TMPDIR", closed.c_str(), 1);
        replaced = tags::replace_file_contents(path, pattern(100, 3));
        if (replaced) return "replaced without a kept copy";
        if (replaced.error().code != EACCES) return "refused: " + audio::describe_io_error(replaced.error());
        // The file must still hold the 6000 bytes of the watched replacement: without a place for
        // the copy, the overwrite may not begin.
        if (file_bytes(path) != pattern(6000, 2)) return "the refused replace changed the file";
        return {};
      },
      skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(failure, "");
  EXPECT_EQ(names_in(files), std::vector<std::string>{"song.mp3"});
}

// ----- A full disk -----

class FileReplaceFullDisk : public FileReplaceDir {
 protected:
  void SetUp() override {
    // The base class goes first, since at() needs the directory it makes.
    FileReplaceDir::SetUp();
    disk_ = at("disk");
    ASSERT_EQ(::mkdir(disk_.c_str(), 0755), 0);
    // 64 KiB is the whole space, so an out-of-space error is reached with small files. The skip
    // returns from SetUp at once: the test body does not run, and mounted_ stays false.
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs (" << std::strerror(errno) << "); needs root";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // Unmounted before the base class removes the tree, because a mount point cannot be deleted
    // while something is mounted on it. MNT_DETACH takes it out of the tree even if a file there
    // is still open.
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    FileReplaceDir::TearDown();
  }
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FileReplaceFullDisk, ReplaceThatDoesNotFitFailsAndLeavesTheOldBytes) {
  // hard_linked picks the route: with one name a new file is built beside the old one, with two
  // names the file is rewritten in place. In the last case 4 KiB of old content leaves room for a
  // copy, but the 256 KiB of new content cannot fit.
  struct Case {
    std::size_t old_size;
    std::size_t new_size;
    bool hard_linked;
  };
  // 40 KiB by 40 KiB would fit in place but not beside the old file: the
  // old file is still never half overwritten.
  const Case cases[] = {{4096, 256 * 1024, false}, {40 * 1024, 40 * 1024, false}, {4096, 256 * 1024, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.old_size << " -> " << c.new_size
                                      << (c.hard_linked ? " (two names)" : " (one name)"));
    const std::string path = disk_ + "/song.mp3";
    const std::string second = disk_ + "/second-name.mp3";
    fs::remove(path);
    fs::remove(second);
    const Bytes old_content = pattern(c.old_size, 1);
    put_file(path, old_content);
    if (c.hard_linked) {
      ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
    }
    // Taken before the attempt, so that one comparison serves both the one-name and the two-name
    // cases.
    const auto names_before = names_in(disk_);

    auto replaced = tags::replace_file_contents(path, pattern(c.new_size, 2));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code, ENOSPC);
    // The text is written out in full here, which ties the check to Linux's number 28 for ENOSPC
    // and to the untranslated message.
    EXPECT_EQ(audio::describe_io_error(replaced.error()), "No space left on device (os error 28)");
    EXPECT_EQ(file_bytes(path), old_content);
    if (c.hard_linked) {
      EXPECT_EQ(file_bytes(second), old_content);
    }
    EXPECT_EQ(names_in(disk_), names_before);

    // Nothing of the failed attempt holds on to space.
    auto small = tags::replace_file_contents(path, pattern(8192, 3));
    ASSERT_TRUE(small) << audio::describe_io_error(small.error());
    // 8 KiB fits only if the space taken by the failed attempt has been given back.
    EXPECT_EQ(file_bytes(path), pattern(8192, 3));
  }
}

// ----- FileLock -----

class FileReplaceLock : public FileReplaceDir {};

TEST_F(FileReplaceLock, HoldersOfOneFileRunOneAfterAnother) {
  put_file(at("song.mp3"), pattern(10, 0));
  ASSERT_EQ(::symlink("song.mp3", at("link.mp3").c_str()), 0);
  // An existing file reached by two names, and a path that does not exist.
  const std::pair<std::string, std::string> pairs[] = {
      {at("song.mp3"), at("link.mp3")},
      {at("missing.mp3"), at("missing.mp3")},
  };
  for (const auto& [first, second] : pairs) {
    constexpr int kRounds = 2000;
    // Atomic so that even overlapping holders cause no data race: a lock that fails to exclude
    // shows up as a lost count instead of undefined behaviour.
    std::atomic<int> counter{0};
    auto worker = [&counter](const std::string& path) {
      for (int i = 0; i < kRounds; ++i) {
        // Held until the end of the loop body, so it covers both the load and the store below.
        tags::FileLock lock = tags::FileLock::acquire(path);
        // A read-modify-write that loses updates unless the holders take turns.
        int seen = counter.load();
        // Invites the other thread to run between load and store. If both had loaded 7, both would
        // store 8, and one round would be missing from the total.
        std::this_thread::yield();
        counter.store(seen + 1);
      }
    };
    std::thread a(worker, first);
    std::thread b(worker, second);
    a.join();
    b.join();
    // Two threads of 2000 rounds each give 4000 only if no update was lost.
    EXPECT_EQ(counter.load(), 2 * kRounds) << first << " / " << second;
  }
}

TEST_F(FileReplaceLock, DifferentFilesDoNotWaitForEachOther) {
  put_file(at("a.mp3"), pattern(10, 0));
  put_file(at("b.mp3"), pattern(10, 1));
  tags::FileLock held = tags::FileLock::acquire(at("a.mp3"));
  // Runs on another thread while this one keeps the lock on a.mp3. Waiting with a time limit tells
  // a free lock from a blocked one.
  auto other = std::async(std::launch::async, [&] { tags::FileLock lock = tags::FileLock::acquire(at("b.mp3")); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a lock on another file waited";

  // Moving a lock hands it over; it is released once, by its last owner.
  tags::FileLock moved = std::move(held);
  { tags::FileLock last = std::move(moved); }
  // The lock has passed from held to moved to last, and last has gone out of scope. Another thread
  // can take a.mp3 now only if that released it and the two moved-from objects no longer hold it.
  auto again = std::async(std::launch::async, [&] { tags::FileLock lock = tags::FileLock::acquire(at("a.mp3")); });
  ASSERT_EQ(again.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the released lock was still held";
}

TEST_F(FileReplaceLock, ConcurrentReplacementsOfOneFileAllTakeEffect) {
  // A single name gets a new file on every replacement, so the callers that
  // wait must not lose track of it; hard-linked names are written in place,
  // and callers through different names must still take turns.
  put_file(at("song.mp3"), Bytes{});
  ASSERT_EQ(::symlink("song.mp3", at("link.mp3").c_str()), 0);
  put_file(at("linked-a.mp3"), Bytes{});
  ASSERT_EQ(::link(at("linked-a.mp3").c_str(), at("linked-b.mp3").c_str()), 0);
  // The first and third worker use the same path text and the second another name of the same
  // file: a symbolic link in one setup, a hard link in the other.
  const std::vector<std::string> setups[] = {
      {at("song.mp3"), at("link.mp3"), at("song.mp3")},
      {at("linked-a.mp3"), at("linked-b.mp3"), at("linked-a.mp3")},
  };
  constexpr int kRounds = 40;
  // Failures come back as text through the future, so that they are reported on the test's own
  // thread.
  auto worker = [&](const std::string& path, std::uint8_t mark) -> std::string {
    for (int i = 0; i < kRounds; ++i) {
      // The lock spans the read, the append and the replacement. Taken only around the
      // replacement, it would let two workers start from the same bytes, and the later one would
      // wipe out the other's mark.
      tags::FileLock lock = tags::FileLock::acquire(path);
      auto content = tags::read_whole_file(path);
      if (!content) return audio::describe_io_error(content.error());
      content->push_back(mark);
      auto replaced = tags::replace_file_contents(path, *content);
      if (!replaced) return audio::describe_io_error(replaced.error());
    }
    return {};
  };
  for (const auto& paths : setups) {
    SCOPED_TRACE(paths[1]);
    auto a = std::async(std::launch::async, worker, paths[0], std::uint8_t{'a'});
    auto b = std::async(std::launch::async, worker, paths[1], std::uint8_t{'b'});
    auto c = std::async(std::launch::async, worker, paths[2], std::uint8_t{'c'});
    EXPECT_EQ(a.get(), "");
    EXPECT_EQ(b.get(), "");
    EXPECT_EQ(c.get(), "");
    const Bytes result = file_bytes(paths[0]);
    // Each of 3 workers adds 40 marks, so 120 bytes are expected, 40 of each letter. The order in
    // which the letters mix is left open.
    EXPECT_EQ(result.size(), 3u * kRounds);
    for (std::uint8_t mark : {'a', 'b', 'c'}) EXPECT_EQ(std::count(result.begin(), result.end(), mark), kRounds);
    EXPECT_EQ(file_bytes(paths[1]), result);
  }
  // After 240 replacements the directory holds just the four names made at the start.
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"link.mp3", "linked-a.mp3", "linked-b.mp3", "song.mp3"}));
}

// ----- ChangeTurn -----

TEST(ChangeTurnOrder, ChangesOfOnePathFromOneThreadTakeTheirTurnsInTheOrderTaken) {
  constexpr int kTurns = 6;
  std::vector<tags::ChangeTurn> turns;
  // All six places are taken here, on one thread and in order; this fixes the sequence, not the
  // moment at which each worker calls wait.
  for (int i = 0; i < kTurns; ++i) turns.push_back(tags::ChangeTurn::take("song.mp3"));
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> workers;
  // Later turns start waiting first.
  for (int i = kTurns - 1; i >= 0; --i) {
    // Each thread owns its turn by move and has its own copy of i. The lambda is mutable because a
    // captured turn could otherwise not be moved on.
    workers.emplace_back([&, i, turn = std::move(turns[i])]() mutable {
      turn.wait();
      {
        // Keeps the vector intact even if two turns overlapped, so that a mistake appears as a
        // wrong order.
        std::lock_guard guard(mutex);
        order.push_back(i);
      }
      // Ends the turn as this block is left, by moving it into a local object, instead of when the
      // lambda's own storage is destroyed.
      tags::ChangeTurn done = std::move(turn);
    });
    // Gives the thread just started time to reach wait before the next earlier turn starts. The
    // expected order does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(ChangeTurnOrder, APlaceGivenUpUnusedPassesTheTurnOn) {
  // Held in an optional so that reset can end it at a chosen point.
  auto first = std::make_optional(tags::ChangeTurn::take("a.mp3"));
  auto second = tags::ChangeTurn::take("a.mp3");
  auto third = tags::ChangeTurn::take("a.mp3");
  auto waited = std::async(std::launch::async, [&] { third.wait(); });
  // The second gives its place up before its turn, the first after it.
  { tags::ChangeTurn gone = std::move(second); }
  // The second place is gone, but the first is still held, so the third must go on waiting. The
  // timeout is the expected result here.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  first.reset();
  // With the first place ended too, nothing is ahead of the third. The second was never waited on,
  // so giving up a place needs no wait beforehand.
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(ChangeTurnOrder, OtherPathTextsAndOtherThreadsDoNotWait) {
  auto held = tags::ChangeTurn::take("b.mp3");
  // Names the same file as "b.mp3" but is a different text: turns are kept apart by the path as
  // written.
  auto other_text = tags::ChangeTurn::take("./b.mp3");
  // This turn is both taken and waited for on the new thread, so it does not queue behind `held`
  // although the text is the same. other_text, by contrast, is taken on the test's thread and
  // merely waited for elsewhere.
  auto other_thread = std::async(std::launch::async, [] {
    auto turn = tags::ChangeTurn::take("b.mp3");
    turn.wait();
  });
  auto other_text_wait = std::async(std::launch::async, [&] { other_text.wait(); });
  // `held` is still alive at this point, so both waits had to finish without it being given up.
  EXPECT_EQ(other_thread.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(other_text_wait.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
