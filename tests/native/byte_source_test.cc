/*
 * Checks the audio byte sources by their results: error texts, seeks and bounded reads over bytes
 * in memory, then the same operations over real files, directories, pipes and devices. The file
 * tests share a fixture that makes a directory named after the process id and removes it after the
 * test. A memory source over the same bytes is the reference for the file source, so the two must
 * agree both on the bytes returned and on the position left behind. A last test compares copy_of
 * with a plain vector copy at lengths around multiples of 2048.
 */
#include "audio/byte_source.h"
#include "audio/bytes.h"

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
  // The expected text is built with strerror at run time, so the check also holds for 4242, a
  // number the C library has no message of its own for.
  for (int code : {ENOENT, EACCES, EISDIR, 4242}) {
    EXPECT_EQ(audio::describe_io_error(audio::IoError::from_errno(code)),
              std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
  }
  // A fixed error carries no system error number, so its text stands alone without the "(os error
  // N)" ending.
  EXPECT_EQ(audio::describe_io_error(audio::IoError::fixed("failed to write whole buffer")),
            "failed to write whole buffer");
}

TEST(ByteSource, MemorySourceSeeksPastTheEnd) {
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  audio::MemorySource source(bytes);
  std::uint8_t out[4] = {};
  ASSERT_EQ(source.seek(10).value(), 10u);
  // Position 10 lies beyond the 3 bytes: the seek succeeds, and the read reports 0 bytes instead
  // of an error.
  EXPECT_EQ(source.read(out).value(), 0u);
  ASSERT_EQ(source.seek(1).value(), 1u);
  // From position 1 the buffer asks for 4 bytes and gets the 2 that remain, which leaves the
  // position at 3. The relative seeks follow from that: 3 - 2 = 1 is accepted, while 1 - 5 would
  // be negative and is refused.
  EXPECT_EQ(source.read(out).value(), 2u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(source.seek_relative(-2).value(), 1u);
  EXPECT_FALSE(source.seek_relative(-5).has_value());
}

TEST(ByteSource, ReadAtRefusesCountsAboveTheAllocationLimit) {
  std::vector<std::uint8_t> bytes(16);
  audio::MemorySource source(bytes);
  // One above the limit fails although the source holds just 16 bytes, so it is the requested
  // count that is checked, not the number of bytes the read would give.
  EXPECT_FALSE(source.read_at(0, audio::kAllocationLimit + 1).has_value());
  auto all = source.read_at(4, audio::kAllocationLimit);  // allowed, short at the end
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 12u);
}

class ByteSourceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at once apart. Tests within one process reuse
    // the same name, so each must start after the previous one's directory is gone.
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

  // The length of 3 keeps the NUL and the "b"; built from the literal alone, the string would end
  // after "a".
  auto nul = audio::FileSource::open_for_reading(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(audio::describe_io_error(nul.error()), "file name contained an unexpected NUL byte");

  // Asking for write access makes the open itself fail on a directory. A read-only open of one
  // succeeds, and the error comes with the first read, as the next test shows.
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
  // Strictly smaller, because the copy below takes one byte more than the size: the terminating
  // NUL.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // It is bind that makes the socket's name in the file system, so the path exists for the opens
  // below.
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
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path) << "0123456789";
  auto file = audio::FileSource::open_for_reading(path.string());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size().value(), 10u);
  auto mid = file->read_at(3, 4);
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(std::string(mid->begin(), mid->end()), "3456");
  // read_at moves the position to the end of what it read: 3 + 4 = 7.
  EXPECT_EQ(file->position(), 7u);
  ASSERT_TRUE(file->seek(100));
  std::uint8_t out[2];
  EXPECT_EQ(file->read(out).value(), 0u);
  // The position still stands at 100, past the end, yet the whole file comes back: read_all does
  // not start from the current position.
  auto all = file->read_all();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::string(all->begin(), all->end()), "0123456789");
}

// A file source keeps its last small reads and serves repeated reads from
// them: whatever the order of the reads, it gives what a source over the
// same bytes in memory gives, at the end of the file too.
TEST_F(ByteSourceFile, RepeatedAndOverlappingReadsGiveTheFileBytes) {
  std::vector<std::uint8_t> bytes(20000);
  std::uint32_t x = 12345;
  // The unsigned arithmetic wraps, so every run gives the same bytes. Each byte is the top
  // eighth-to-last part of the state, bits 24 to 31, which repeat far later than the low bits do;
  // bytes from a wrong offset therefore stand out.
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  const auto path = dir_ / "random";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto file = audio::FileSource::open_for_reading(path.string());
  ASSERT_TRUE(file.has_value());
  audio::MemorySource memory(bytes);

  struct Read {
    std::uint64_t at;
    std::size_t count;
  };
  // The list mixes exact repeats ({0, 10}), reads inside an earlier one ({15002, 4} within {15000,
  // 1024}), reads cut short by the end ({19900, 128} gives 100 bytes), one that starts beyond it
  // ({25000, 10}) and an empty one ({5, 0}). Their order matters, since an earlier read decides
  // what may already be kept.
  const Read reads[] = {
      {0, 36},    {0, 10},     {4, 6},        {0, 10},    {15000, 10},  {15000, 1024},
      {15002, 4}, {0, 36},     {0, 37},       {19900, 128}, {19990, 32}, {19999, 1},
      {20000, 1}, {25000, 10}, {19872, 128},  {19900, 100}, {5, 0},     {1000, 4096},
      {1000, 4097}, {1200, 3000}, {15000, 1028}, {14999, 2}, {0, 20000}, {10, 5},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(::testing::Message() << "read of " << read.count << " at " << read.at);
    auto from_file = file->read_at(read.at, read.count);
    auto from_memory = memory.read_at(read.at, read.count);
    ASSERT_TRUE(from_file.has_value());
    ASSERT_TRUE(from_memory.has_value());
    EXPECT_EQ(*from_file, *from_memory);
    // A read answered from kept bytes must move the position just as one that goes to the file
    // does.
    EXPECT_EQ(file->position(), memory.position());
  }

  // What a source kept goes with it when it is moved.
  audio::FileSource moved = std::move(*file);
  EXPECT_EQ(moved.read_at(15002, 4).value(), memory.read_at(15002, 4).value());
  EXPECT_EQ(moved.size().value(), bytes.size());
}

// Copies in pieces are copies, whatever the length against the piece.
TEST(ByteLayer, CopyOfGivesTheSameBytes) {
  // 3 * 2048 + 77 = 6221 is the longest length below and 13 the largest start, so the longest part
  // from 13 ends exactly at the last byte.
  std::vector<std::uint8_t> bytes(3 * 2048 + 77 + 13);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t length : {0u, 1u, 2047u, 2048u, 2049u, 4096u, 6221u}) {
    for (std::size_t from : {0u, 1u, 13u}) {
      audio::ByteSpan part = audio::ByteSpan(bytes).subspan(from, length);
      EXPECT_EQ(audio::copy_of(part), std::vector<std::uint8_t>(part.begin(), part.end()))
          << length << " bytes from " << from;
    }
  }
}

}  // namespace
