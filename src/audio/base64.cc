/*
 * Converts bytes to padded Base64 text and back. Both directions rest on one alphabet string:
 * encoding indexes it directly, while decoding uses a 256-entry reverse table built from it at
 * compile time. Decoding packs six-bit values into a group, emits three bytes per full group, and
 * settles a short last group after the loop.
 */
#include "base64.h"

#include <array>

namespace audio::base64 {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// These marks lie above 63, so none can be mistaken for a sextet value in the table.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kSpace = 0xFE;
constexpr std::uint8_t kPad = 0xFD;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  for (char c : {' ', '\t', '\n', '\r', '\v', '\f'}) values[static_cast<unsigned char>(c)] = kSpace;
  values['='] = kPad;
  return values;
}

constexpr std::array<std::uint8_t, 256> kValues = make_values();

}  // namespace

std::string encode(ByteSpan bytes) {
  std::string out;
  // Rounds up to whole groups, so the size is exact: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // The missing low bytes count as zero: a lone 0xFF splits into sextets 63 and 48, giving
    // "/w==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int in_group = 0;   // sextets of the current group
  int padding = 0;    // "=" seen; only white space and "=" may follow
  for (char c : text) {
    const std::uint8_t v = kValues[static_cast<unsigned char>(c)];
    if (v == kSpace) continue;
    if (v == kInvalid) return std::nullopt;
    if (v == kPad) {
      // Padding completes a group of two or three sextets, nothing else.
      if (in_group + padding < 2) return std::nullopt;
      if (++padding + in_group > 4) return std::nullopt;
      continue;
    }
    if (padding > 0) return std::nullopt;
    group = group << 6 | v;
    if (++in_group == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      in_group = 0;
    }
  }
  // Padding may be absent but not partial: "QQ" passes, "QQ=" has 2 + 1 = 3 and is refused.
  if (padding > 0 && in_group + padding != 4) return std::nullopt;
  switch (in_group) {
    case 0: break;
    case 1: return std::nullopt;  // six bits encode no byte
    // Twelve bits hold one byte and four spare bits, which the shift drops: "QQ" makes 1040, and
    // 1040 >> 4 is 65.
    case 2: out.push_back(static_cast<std::uint8_t>(group >> 4)); break;
    case 3:
      out.push_back(static_cast<std::uint8_t>(group >> 10));
      out.push_back(static_cast<std::uint8_t>(group >> 2));
      break;
  }
  return out;
}

}  // namespace audio::base64
