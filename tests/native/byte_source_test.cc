#include "audio/byte_source.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

TEST(ByteSource, DescribeIoErrorForms) {
  for (int code : {ENOENT, EACCES, EISDIR, 4242}) {
    EXPECT_EQ(audio::describe_io_error(audio::IoError::from_errno(code)),
              std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
  }
  EXPECT_EQ(audio::describe_io_error(audio::IoError::fixed("failed to write whole buffer")),
            "failed to write whole buffer");
}

TEST(ByteSource, MemorySourceSeeksPastTheEnd) {
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  audio::MemorySource source(bytes);
  std::uint8_t out[4] = {};
  ASSERT_EQ(source.seek(10).value(), 10u);
  EXPECT_EQ(source.read(out).value(), 0u);
  ASSERT_EQ(source.seek(1).value(), 1u);
  EXPECT_EQ(source.read(out).value(), 2u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(source.seek_relative(-2).value(), 1u);
  EXPECT_FALSE(source.seek_relative(-5).has_value());
}

TEST(ByteSource, ReadAtRefusesCountsAboveTheAllocationLimit) {
  std::vector<std::uint8_t> bytes(16);
  audio::MemorySource source(bytes);
  EXPECT_FALSE(source.read_at(0, audio::kAllocationLimit + 1).has_value());
  auto all = source.read_at(4, audio::kAllocationLimit);  // allowed, short at the end
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 12u);
}

class ByteSourceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("byte_source_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ByteSourceFile, OpenFailures) {
  auto missing = audio::FileSource::open_for_reading((dir_ / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing")) << "an open never creates the file";

  auto nul = audio::FileSource::open_for_reading(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(audio::describe_io_error(nul.error()), "file name contained an unexpected NUL byte");

  auto dir_update = audio::FileSource::open_for_update(dir_.string());
  ASSERT_FALSE(dir_update.has_value());
  EXPECT_EQ(dir_update.error().code, EISDIR);
}

TEST_F(ByteSourceFile, DirectoryOpensButFailsToRead) {
  auto dir = audio::FileSource::open_for_reading(dir_.string());
  ASSERT_TRUE(dir.has_value());
  std::uint8_t out[4];
  auto n = dir->read(out);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().code, EISDIR);
}

// A FIFO (with no writer), a socket and a character device that never ends:
// both opens return at once and the source is empty, so that no read waits
// and none goes on for ever.
TEST_F(ByteSourceFile, FilesThatHoldNoAudioReadAsEmptyAtOnce) {
  const auto fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto socket_path = (dir_ / "socket").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const std::string& path : {fifo, socket_path, std::string("/dev/zero")}) {
    for (bool update : {false, true}) {
      SCOPED_TRACE(path + (update ? " for update" : " for reading"));
      auto file = update ? audio::FileSource::open_for_update(path) : audio::FileSource::open_for_reading(path);
      ASSERT_TRUE(file.has_value()) << audio::describe_io_error(file.error());
      EXPECT_TRUE(file->is_stream());
      EXPECT_EQ(file->size().value(), 0u);
      std::uint8_t out[16];
      EXPECT_EQ(file->read(out).value(), 0u);
      EXPECT_TRUE(file->read_at(0, 1024).value().empty());
      EXPECT_TRUE(file->read_all().value().empty());
    }
  }
  ::close(listener);
}

TEST_F(ByteSourceFile, ReadsSeeksAndReadsAll) {
  const auto path = dir_ / "f";
  std::ofstream(path) << "0123456789";
  auto file = audio::FileSource::open_for_reading(path.string());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size().value(), 10u);
  auto mid = file->read_at(3, 4);
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(std::string(mid->begin(), mid->end()), "3456");
  EXPECT_EQ(file->position(), 7u);
  ASSERT_TRUE(file->seek(100));
  std::uint8_t out[2];
  EXPECT_EQ(file->read(out).value(), 0u);
  auto all = file->read_all();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::string(all->begin(), all->end()), "0123456789");
}

}  // namespace
