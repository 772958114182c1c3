#include "js_text.h"

#include <algorithm>
#include <cstddef>

#include "../audio/text_encoding.h"

namespace binding {
namespace {

// The code point of the well-formed UTF-8 sequence at `at` and its length,
// or a length of 0 when the bytes there are no such sequence (overlong
// forms, surrogates and values above U+10FFFF included).
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

Decoded decode(std::string_view text, std::size_t at) {
  std::size_t next = at;
  const char32_t code_point = audio::next_code_point(text, next);
  // A bad sequence decodes as U+FFFD and moves one byte on; a U+FFFD that
  // stands in the text is three bytes long.
  if (code_point == 0xFFFD && next - at != 3) return {0, 0};
  return {code_point, next - at};
}

}  // namespace

JsText::JsText(std::string utf8) {
  const std::string_view text = utf8;
  // ASCII, the common case, is already what it must become.
  const auto first_wide =
      std::ranges::find_if(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (first_wide == text.end()) {
    bytes_ = std::move(utf8);
    return;
  }

  char32_t widest = 0;
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded decoded = decode(text, at);
    if (decoded.length == 0) {
      form_ = Form::Utf8;
      bytes_ = std::move(utf8);
      return;
    }
    widest = std::max(widest, decoded.code_point);
    units += decoded.code_point > 0xFFFF ? 2 : 1;
    at += decoded.length;
  }

  if (widest <= 0xFF) {
    // Every character fits a byte, and no byte is longer than its UTF-8
    // sequence: rewritten in place.
    std::size_t out = 0;
    for (std::size_t at = 0; at < text.size();) {
      const Decoded decoded = decode(text, at);
      utf8[out++] = static_cast<char>(decoded.code_point);
      at += decoded.length;
    }
    utf8.resize(out);
    bytes_ = std::move(utf8);
    return;
  }

  form_ = Form::TwoByte;
  units_.resize_and_overwrite(units, [&](char16_t* out, std::size_t) {
    std::size_t written = 0;
    for (std::size_t at = 0; at < text.size();) {
      const Decoded decoded = decode(text, at);
      if (decoded.code_point > 0xFFFF) {
        const char32_t above = decoded.code_point - 0x10000;
        out[written++] = static_cast<char16_t>(0xD800 + (above >> 10));
        out[written++] = static_cast<char16_t>(0xDC00 + (above & 0x3FF));
      } else {
        out[written++] = static_cast<char16_t>(decoded.code_point);
      }
      at += decoded.length;
    }
    return written;
  });
}

}  // namespace binding
