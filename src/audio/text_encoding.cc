/*
 * Converts text between stored byte encodings and UTF-8 one code point at a time. UTF-16 is
 * decoded by each_utf16_code_point and UTF-8 by next_code_point; append_utf8 encodes what they
 * yield, while utf8_length only counts it. The UTF-16 and UTF-8 size functions repeat the decoding
 * of their converters, so a change to one side must be made to the other or the reserved size
 * stops matching. No state is kept between calls: the reading position belongs to the caller.
 */
#include "text_encoding.h"

#include <algorithm>

namespace audio {

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; the replacement takes the three-byte
  // branch below.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9, for example: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The bytes that append_utf8 writes for `cp`.
std::size_t utf8_length(char32_t cp) {
  // Must substitute exactly as append_utf8 does, or the sizes computed here would differ from the
  // bytes written.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

// Calls emit(code point) for each character of UTF-16 bytes: an optional
// byte-order mark first, unpaired surrogates as U+FFFD, and a dangling odd
// byte dropped, since it cannot form a code unit.
template <typename Emit>
void each_utf16_code_point(std::span<const std::uint8_t> bytes, bool big_endian_default,
                           Emit&& emit) {
  bool big_endian = big_endian_default;
  std::size_t i = 0;
  if (bytes.size() >= 2) {
    if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
      big_endian = false;
      i = 2;
    } else if (bytes[0] == 0xFE && bytes[1] == 0xFF) {
      big_endian = true;
      i = 2;
    }
  }
  // Reads two bytes unchecked, so callers first make sure that `at + 1` is inside the span.
  auto unit = [&](std::size_t at) -> char16_t {
    return big_endian ? static_cast<char16_t>((bytes[at] << 8) | bytes[at + 1])
                      : static_cast<char16_t>((bytes[at + 1] << 8) | bytes[at]);
  };
  while (i + 1 < bytes.size()) {
    char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        char16_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // U+1F600.
          emit(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      // The unit after the lone high surrogate has not been consumed, so D800 0041 gives U+FFFD
      // and then "A".
      emit(0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      emit(0xFFFD);
    } else {
      emit(u);
    }
  }
}

// The view borrows the bytes and must not outlive them.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(latin1_utf8_size(bytes));
  for (std::uint8_t b : bytes) append_utf8(out, b);
  return out;
}

std::size_t latin1_utf8_size(std::span<const std::uint8_t> bytes) {
  // A Latin-1 byte is its own code point, at most U+00FF, so bytes from 0x80 up take two UTF-8
  // bytes and the rest one.
  return bytes.size() + static_cast<std::size_t>(std::count_if(
                            bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; }));
}

// Requires pos < text.size(), since the first byte is read unchecked. Each error advances by
// exactly one byte, so loops over the text always progress and decoding resumes at the very next
// byte.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int length;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // Checked before the loop below, which would otherwise read past the end of a truncated
  // sequence.
  if (pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < length; ++i) {
    std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      // The offending byte may start a character of its own: C3 41 gives U+FFFD, then "A".
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += length;
  return cp;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  // Enough for any input, as each step consumes at least one byte and writes one.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = next_code_point(text, pos);
    // Malformed input also ends up as '?', because U+FFFD is above 0xFF.
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  }
  return out;
}

std::string utf16_to_utf8(std::span<const std::uint8_t> bytes, bool big_endian_default) {
  std::string out;
  out.reserve(utf16_utf8_size(bytes, big_endian_default));
  each_utf16_code_point(bytes, big_endian_default, [&](char32_t cp) { append_utf8(out, cp); });
  return out;
}

std::size_t utf16_utf8_size(std::span<const std::uint8_t> bytes, bool big_endian_default) {
  std::size_t size = 0;
  each_utf16_code_point(bytes, big_endian_default, [&](char32_t cp) { size += utf8_length(cp); });
  return size;
}

std::string sanitize_utf8(std::span<const std::uint8_t> bytes) {
  std::string_view view = as_text(bytes);
  if (is_valid_utf8(bytes)) return std::string(view);
  std::string out;
  out.reserve(sanitized_utf8_size(bytes));
  std::size_t pos = 0;
  while (pos < view.size()) append_utf8(out, next_code_point(view, pos));
  return out;
}

std::size_t sanitized_utf8_size(std::span<const std::uint8_t> bytes) {
  if (is_valid_utf8(bytes)) return bytes.size();
  std::string_view view = as_text(bytes);
  std::size_t size = 0;
  std::size_t pos = 0;
  while (pos < view.size()) size += utf8_length(next_code_point(view, pos));
  return size;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  text = trim_leading_unicode_white_space(text);
  // Walked forward, so that the end falls on a code point boundary: just
  // after the last code point that is not white space.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // The call has already moved pos past the character when `end` takes it: "a b " sets end to 1,
    // then 3, and the final space leaves it there.
    if (!is_unicode_white_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_leading_unicode_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Remembered because decoding moves pos past the character that must be kept.
    std::size_t at = pos;
    if (!is_unicode_white_space(next_code_point(text, pos))) return text.substr(at);
  }
  return {};
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::string_view view = as_text(bytes);
  std::size_t pos = 0;
  while (pos < view.size()) {
    if (static_cast<std::uint8_t>(view[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t before = pos;
    char32_t cp = next_code_point(view, pos);
    // U+FFFD written out literally is three bytes; an error advances one.
    if (cp == 0xFFFD && pos - before != 3) return false;
  }
  return true;
}

}  // namespace audio
