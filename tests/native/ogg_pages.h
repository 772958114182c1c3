// For the Ogg tests: the committed fixtures' bytes, and every page of a
// file as the page reader sees it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/byte_source.h"
#include "audio/containers/ogg_page.h"

namespace ogg_pages {

inline audio::Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return audio::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct RawPage {
  std::uint64_t offset;
  audio::ogg::PageHeader header;
  audio::Bytes bytes;

  audio::ByteSpan body() const { return audio::ByteSpan(bytes).subspan(header.header_size()); }
};

// Every page of a file made of whole pages, one after another.
inline std::vector<RawPage> pages_of(const audio::Bytes& file) {
  audio::MemorySource source(file);
  std::vector<RawPage> out;
  std::uint64_t offset = 0;
  while (offset < file.size()) {
    auto header = audio::ogg::read_page_header(source, offset);
    if (!header) {
      ADD_FAILURE() << "no page at " << offset;
      break;
    }
    const std::size_t size = header->size();
    out.push_back({offset, *header, audio::Bytes(file.begin() + offset, file.begin() + offset + size)});
    offset += size;
  }
  return out;
}

}  // namespace ogg_pages
