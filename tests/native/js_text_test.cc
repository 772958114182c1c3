// The form in which a result's text reaches the JavaScript thread: one-byte
// characters, UTF-16, or the UTF-8 left as it came when it is not
// well-formed.
#include "../../src/lib/js_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using binding::JsText;
using Form = JsText::Form;

// A text as it comes, and what it must become.
template <typename Expected>
struct Case {
  const char* what;
  std::string utf8;
  Expected expected;
};

TEST(JsText, TextsOfOneByteCharactersKeepThoseBytes) {
  const Case<std::string> cases[] = {
      {"empty", "", ""},
      {"ASCII", "Blue in Green", "Blue in Green"},
      {"a NUL inside", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"Latin-1", "caf\xC3\xA9 \xC3\x9C", "caf\xE9 \xDC"},
      {"the ends of the range", "\xC2\x80\xC3\xBF", "\x80\xFF"},
  };
  for (const auto& c : cases) {
    const JsText text(c.utf8);
    EXPECT_EQ(text.form(), Form::OneByte) << c.what;
    EXPECT_EQ(text.bytes(), c.expected) << c.what;
  }
}

TEST(JsText, TextsWithWiderCharactersBecomeUtf16) {
  const Case<std::u16string> cases[] = {
      {"the first past one byte", "\xC4\x80", u"\u0100"},
      {"mixed widths", "a\xC3\xA9\xE2\x99\xAB", u"a\u00E9\u266B"},
      {"a byte-order mark", "\xEF\xBB\xBFx", u"\uFEFFx"},
      {"the last of the BMP", "\xEF\xBF\xBF", u"\uFFFF"},
      {"above the BMP", "\xF0\x9F\x8E\xB5!", u"\U0001F3B5!"},
      {"the last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    const JsText text(c.utf8);
    EXPECT_EQ(text.form(), Form::TwoByte) << c.what;
    EXPECT_EQ(text.units(), c.expected) << c.what;
  }
}

TEST(JsText, MalformedUtf8IsLeftAsItCame) {
  const std::string cases[] = {
      "\x80",                  // a lone continuation byte
      "\xC3",                  // cut short
      "\xC0\xAF",              // overlong
      "\xE0\x80\xAF",          // overlong
      "\xF0\x80\x80\xAF",      // overlong
      "\xED\xA0\x80",          // a surrogate
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xF8\x88\x80\x80\x80",  // no such lead byte
      "ok \xC3\xA9 then \xFF", // well-formed at first
  };
  for (const std::string& utf8 : cases) {
    const JsText text(utf8);
    EXPECT_EQ(text.form(), Form::Utf8);
    EXPECT_EQ(text.bytes(), utf8);
  }
}

}  // namespace
