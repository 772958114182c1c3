// Layouts: splices laid over an original, the content read through them,
// and the commit that writes a layout as a new file or over the original
// itself.
#include "audio/layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/file_replace.h"

namespace {

namespace fs = std::filesystem;
using audio::Bytes;
using audio::Layout;
using audio::Splice;
using audio::Splices;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// The splices applied by hand, one at a time from the back, as the plain
// definition of what a layout must describe.
Bytes spliced_by_hand(Bytes content, const Splices& splices) {
  for (auto it = splices.rbegin(); it != splices.rend(); ++it) {
    auto at = content.begin() + static_cast<std::ptrdiff_t>(it->at);
    content.erase(at, at + static_cast<std::ptrdiff_t>(it->removed));
    content.insert(content.begin() + static_cast<std::ptrdiff_t>(it->at), it->bytes.begin(), it->bytes.end());
  }
  return content;
}

Bytes read_through(audio::ByteSource& original, const Layout& layout) {
  audio::LayoutSource source(original, layout);
  auto all = source.read_at(0, layout.size());
  EXPECT_TRUE(all.has_value());
  return all ? *all : Bytes{};
}

TEST(Layout, DescribesTheSplicedContentPassAfterPass) {
  const Bytes original = pattern(10000, 1);
  audio::MemorySource source(original);
  Layout layout(original.size());
  EXPECT_TRUE(layout.unchanged());

  // A new front, a replaced middle, an insertion right in front of a
  // replaced range, an append.
  const Splices first = {
      {0, 10, Bytes(300, 0xAA)},
      {5000, 0, Bytes{1, 2, 3}},
      {5000, 100, Bytes(7, 0xBB)},
      {10000, 0, Bytes(128, 0xCC)},
  };
  Bytes expected = spliced_by_hand(original, first);
  ASSERT_TRUE(layout.apply(first));
  EXPECT_FALSE(layout.unchanged());
  EXPECT_EQ(layout.size(), expected.size());
  EXPECT_EQ(read_through(source, layout), expected);
  EXPECT_EQ(layout.materialize(original), expected);

  // A second pass sees the first one's content and splices against it,
  // across the pieces the first one left.
  const Splices second = {{250, 200, {}}, {expected.size() - 128, 128, Bytes(4, 0xDD)}};
  expected = spliced_by_hand(expected, second);
  ASSERT_TRUE(layout.apply(second));
  EXPECT_EQ(read_through(source, layout), expected);
  EXPECT_EQ(layout.materialize(original), expected);
}

TEST(Layout, RefusesSplicesOutOfOrderOrOutOfRangeAndStaysAsItWas) {
  const Bytes original = pattern(100, 2);
  const Splices bad[] = {
      {{50, 10, {}}, {40, 5, {}}},  // out of order
      {{10, 20, {}}, {25, 1, {}}},  // overlapping
      {{90, 11, {}}},               // past the end
      {{101, 0, Bytes{1}}},         // starting past the end
  };
  for (const Splices& splices : bad) {
    Layout layout(original.size());
    EXPECT_FALSE(layout.apply(splices));
    EXPECT_TRUE(layout.unchanged());
    EXPECT_EQ(layout.materialize(original), original);
  }
}

TEST(Layout, ReadsAtAnyPositionAcrossPieces) {
  const Bytes original = pattern(4096, 3);
  audio::MemorySource source(original);
  Layout layout(original.size());
  ASSERT_TRUE(layout.apply({{100, 50, Bytes(20, 0xEE)}, {3000, 1000, Bytes(1, 0x11)}}));
  const Bytes expected = layout.materialize(original);
  audio::LayoutSource view(source, layout);
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::uint64_t at = random() % (expected.size() + 10);
    std::uint64_t count = random() % 700;
    auto got = view.read_at(at, count);
    ASSERT_TRUE(got.has_value());
    std::uint64_t end = std::min<std::uint64_t>(at + count, expected.size());
    Bytes want = at < expected.size() ? Bytes(expected.begin() + static_cast<std::ptrdiff_t>(at),
                                              expected.begin() + static_cast<std::ptrdiff_t>(end))
                                      : Bytes{};
    EXPECT_EQ(*got, want) << "at " << at << " count " << count;
  }
}

// ----- The commit -----

class LayoutCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text = "/tmp/layout-commit-XXXXXX";
    ASSERT_NE(::mkdtemp(text.data()), nullptr);
    dir_ = text;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const std::string& name, const Bytes& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static Bytes read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

// Layouts of the shapes a save makes: a tag at the front that grows or
// shrinks (everything behind it moves), one at the back, one in the middle
// of the file, and several at once; over a file larger than the copy
// buffer so that moves take several rounds.
std::vector<Splices> save_shapes(std::uint64_t size) {
  return {
      {{0, 10, Bytes(70000, 0x41)}},
      {{0, 300000, Bytes(10, 0x42)}},
      {{size - 128, 128, Bytes(128, 0x43)}},
      {{size, 0, Bytes(5000, 0x44)}},
      {{size / 2, 4, Bytes(4, 0x45)}},
      {{0, 1000, Bytes(3000, 0x46)}, {size / 3, 0, Bytes(1, 0x47)}, {size - 500, 500, {}}},
      {{0, 3000, Bytes(1000, 0x48)}, {size - 10, 0, Bytes(2'500'000, 0x49)}},
  };
}

TEST_F(LayoutCommit, KernelCopyBoundedCopyAndInPlaceGiveTheSameBytes) {
  const Bytes original = pattern(3 * tags::kCopyBufferSize + 12345, 4);
  for (const Splices& splices : save_shapes(original.size())) {
    Layout layout(original.size());
    ASSERT_TRUE(layout.apply(splices));
    const Bytes expected = layout.materialize(original);

    const std::string source_path = put("source", original);
    const int source = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    for (bool kernel : {true, false}) {
      const std::string target = dir_ + "/new-" + std::to_string(kernel);
      const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(tags::LayoutContent(layout, source, kernel).write_new(fd).has_value());
      ::close(fd);
      EXPECT_EQ(read(target), expected) << (kernel ? "kernel copy" : "bounded copy");
    }
    ::close(source);

    // In place, over the original itself: what moves is moved through the
    // buffer without overwriting a byte before it has moved.
    const std::string in_place = put("in-place", original);
    const int fd = ::open(in_place.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    tags::LayoutContent content(layout, fd);
    ASSERT_TRUE(content.write_over(fd, original.size()).has_value());
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(content.size())), 0);
    ::close(fd);
    EXPECT_EQ(read(in_place), expected) << "in place";
  }
}

// The whole replacement, on both roads: a single name is replaced by a new
// file; a file with a second hard link is rewritten in place, and both
// names see the new bytes.
TEST_F(LayoutCommit, ReplacesByRenameAndInPlaceWithTheLayoutsBytes) {
  const Bytes original = pattern(2 * tags::kCopyBufferSize + 999, 5);
  Layout layout(original.size());
  ASSERT_TRUE(layout.apply({{0, 100, Bytes(5000, 0x50)}, {original.size() - 50, 50, {}}}));
  const Bytes expected = layout.materialize(original);
  for (bool linked : {false, true}) {
    const std::string path = put("song", original);
    if (linked) ASSERT_EQ(::link(path.c_str(), (dir_ + "/other").c_str()), 0);
    const int reading = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int writing = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    ASSERT_GE(writing, 0);
    auto done = tags::replace_opened_file_contents(writing, path, tags::LayoutContent(layout, reading));
    ::close(reading);
    ::close(writing);
    ASSERT_TRUE(done.has_value()) << audio::describe_io_error(done.error());
    EXPECT_EQ(read(path), expected);
    if (linked) {
      EXPECT_EQ(read(dir_ + "/other"), expected);
      fs::remove(dir_ + "/other");
    }
    EXPECT_EQ(names(), std::vector<std::string>{"song"});
  }
}

// An original that ends before the layout's ranges do (it changed under
// the save) fails the copy part way: the file keeps its bytes and no new
// file is left behind.
TEST_F(LayoutCommit, AFailureInTheMiddleOfTheCopyLeavesTheOldFile) {
  const Bytes original = pattern(3 * tags::kCopyBufferSize, 6);
  Layout layout(original.size());
  ASSERT_TRUE(layout.apply({{0, 10, Bytes(20, 0x60)}}));
  const std::string path = put("song", original);
  const std::string shorter = put("shorter", Bytes(original.begin(), original.begin() + 1'500'000));
  const auto before = names();
  for (bool kernel : {true, false}) {
    const int source = ::open(shorter.c_str(), O_RDONLY | O_CLOEXEC);
    const int writing = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    auto done = tags::replace_opened_file_contents(writing, path, tags::LayoutContent(layout, source, kernel));
    ::close(source);
    ::close(writing);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(audio::describe_io_error(done.error()), "failed to fill whole buffer");
    EXPECT_EQ(read(path), original);
    EXPECT_EQ(names(), before);
  }
}

}  // namespace
