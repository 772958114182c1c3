#include "audio/text_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The decoders reserve what the size functions say, so the two must agree
// to the byte on every kind of input, malformed input included.
TEST(TextEncodingSizes, EachSizeIsTheLengthOfWhatItsDecoderMakes) {
  const std::vector<Bytes> inputs = {
      {},
      {'a', 'b', 'c'},
      {0xE9, 0x41, 0xFF},
      {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x8E, 0xB5},  // valid UTF-8
      {0xC3, 0x28, 0xFF, 0xE2, 0x82},                          // malformed UTF-8
      {0xC0, 0xAF, 0xED, 0xA0, 0x80},                          // overlong, surrogate
      {0xFF, 0xFE, 'h', 0, 0xAC, 0x20},                        // UTF-16LE with mark
      {0xFE, 0xFF, 0, 'h', 0xD8, 0x3C, 0xDF, 0xB5},            // UTF-16BE, a pair
      {0x3C, 0xD8, 'x', 0, 0x00, 0xDC, 0x41},                  // lone surrogates, odd byte
  };
  for (const Bytes& b : inputs) {
    EXPECT_EQ(audio::latin1_utf8_size(b), audio::latin1_to_utf8(b).size());
    EXPECT_EQ(audio::sanitized_utf8_size(b), audio::sanitize_utf8(b).size());
    for (bool big_endian : {false, true}) {
      EXPECT_EQ(audio::utf16_utf8_size(b, big_endian), audio::utf16_to_utf8(b, big_endian).size());
    }
  }
}

TEST(TextEncodingSizes, GrowthOfEachEncoding) {
  EXPECT_EQ(audio::latin1_utf8_size(Bytes(10, 0xE9)), 20u);
  EXPECT_EQ(audio::sanitized_utf8_size(Bytes(10, 0xFF)), 30u) << "each stray byte is U+FFFD";
  EXPECT_EQ(audio::utf16_utf8_size(Bytes{0x30, 0x30, 0x30, 0x30}), 6u) << "two U+3030";
  EXPECT_EQ(audio::sanitize_utf8(Bytes{0xFF}), "\xEF\xBF\xBD");
}

}  // namespace

namespace {

TEST(TextEncodingWhiteSpace, TrimsTheUnicodeSetAndNeverCutsMalformedText) {
  struct Case {
    std::string text, both, leading;
  };
  const Case cases[] = {
      {"  a b  ", "a b", "a b  "},
      {"\t\n\v\f\r x", "x", "x"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80"},          // U+0085, U+00A0, U+3000
      {"\xE2\x80\x8Ax\xE2\x80\xAF\xE2\x81\x9F", "x", "x\xE2\x80\xAF\xE2\x81\x9F"},  // U+200A, U+202F, U+205F
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // U+200B is no white space
      {" \xFF ", "\xFF", "\xFF "},
      {" \xC0\xA0 ", "\xC0\xA0", "\xC0\xA0 "},  // an overlong blank is no blank
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio::trim_unicode_white_space(c.text), c.both) << c.text;
    EXPECT_EQ(audio::trim_leading_unicode_white_space(c.text), c.leading) << c.text;
  }
}

}  // namespace
