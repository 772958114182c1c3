#include "js_text.h"

#include <algorithm>
#include <cstddef>

namespace binding {
namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the well-formed UTF-8 sequence at `at` and its length,
// or a length of 0 when the bytes there are no such sequence (overlong
// forms, surrogates and values above U+10FFFF included).
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

Decoded decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const std::size_t left = text.size() - at;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (left < 2 || !continuation(byte(1))) return {0, 0};
    return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !continuation(byte(1)) || !continuation(byte(2))) return {0, 0};
    if (lead == 0xE0 && byte(1) < 0xA0) return {0, 0};  // overlong
    if (lead == 0xED && byte(1) > 0x9F) return {0, 0};  // a surrogate
    return {
        static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)),
        3};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(byte(1)) || !continuation(byte(2)) || !continuation(byte(3))) {
      return {0, 0};
    }
    if (lead == 0xF0 && byte(1) < 0x90) return {0, 0};  // overlong
    if (lead == 0xF4 && byte(1) > 0x8F) return {0, 0};  // above U+10FFFF
    return {static_cast<char32_t>(((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) |
                                  ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F)),
            4};
  }
  return {0, 0};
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
