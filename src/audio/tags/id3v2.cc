#include "id3v2.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "../byte_source.h"
#include "../text_encoding.h"
#include "id3v1.h"

namespace audio::id3v2 {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint64_t kSynchsafeLimit = std::uint64_t{1} << 28;
constexpr std::size_t kFrameHeaderSize = 10;  // 2.3 and 2.4
constexpr std::size_t kFrameHeaderSize22 = 6;

// Tag header flags.
constexpr std::uint8_t kTagUnsynchronisation = 0x80;
constexpr std::uint8_t kTagExtendedHeader = 0x40;  // 2.3 and 2.4
constexpr std::uint8_t kTagCompression22 = 0x40;   // 2.2 only

// Frame flags in the 2.3 layout.
constexpr std::uint16_t k23TagAlterPreservation = 0x8000;
constexpr std::uint16_t k23FileAlterPreservation = 0x4000;
constexpr std::uint16_t k23ReadOnly = 0x2000;
constexpr std::uint16_t k23Compression = 0x0080;
constexpr std::uint16_t k23Encryption = 0x0040;
constexpr std::uint16_t k23Grouping = 0x0020;

// Frame flags in the 2.4 layout.
constexpr std::uint16_t k24TagAlterPreservation = 0x4000;
constexpr std::uint16_t k24FileAlterPreservation = 0x2000;
constexpr std::uint16_t k24ReadOnly = 0x1000;
constexpr std::uint16_t k24Grouping = 0x0040;
constexpr std::uint16_t k24Compression = 0x0008;
constexpr std::uint16_t k24Encryption = 0x0004;
constexpr std::uint16_t k24Unsynchronisation = 0x0002;
constexpr std::uint16_t k24DataLength = 0x0001;

// Text encoding bytes.
constexpr std::uint8_t kLatin1 = 0;
constexpr std::uint8_t kUtf16 = 1;
constexpr std::uint8_t kUtf16Be = 2;
constexpr std::uint8_t kUtf8 = 3;

// ----- Bytes -----

std::uint32_t read_be(Bytes b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[at + i];
  return v;
}

bool is_synchsafe(Bytes b, std::size_t at) {
  for (std::size_t i = 0; i < 4; ++i) {
    if ((b[at + i] & 0x80) != 0) return false;
  }
  return true;
}

std::uint32_t read_synchsafe(Bytes b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 7) | (b[at + i] & 0x7F);
  return v;
}

void put_synchsafe(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 21) & 0x7F));
  out.push_back(static_cast<std::uint8_t>((v >> 14) & 0x7F));
  out.push_back(static_cast<std::uint8_t>((v >> 7) & 0x7F));
  out.push_back(static_cast<std::uint8_t>(v & 0x7F));
}

void put_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Unsynchronisation inserts a zero after every 0xFF; undoing it drops the
// zero that follows a 0xFF. The result is never longer than the input.
std::vector<std::uint8_t> undo_unsynchronisation(Bytes in) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    if (in[i] == 0xFF && i + 1 < in.size() && in[i + 1] == 0x00) ++i;
  }
  return out;
}

bool is_id_char(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_frame_id(Bytes b) {
  return !b.empty() && std::all_of(b.begin(), b.end(), is_id_char);
}

bool is_frame_id(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
           return is_id_char(static_cast<std::uint8_t>(c));
         });
}

std::string_view as_chars(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ----- Frame IDs of older versions -----

struct IdPair {
  std::string_view from;
  std::string_view to;  // empty: the frame has no 2.4 form and is dropped
};

// The 2.2 frames that have a 2.4 equivalent, and the three-letter frames
// that iTunes adds. Every other 2.2 frame is dropped, among them CRM
// (encrypted meta frame), LNK (its body names 2.2 frame IDs), EQU and RVA
// (replaced by frames of another layout), TDA, TIM, TRD and TSI (no 2.4
// frame).
constexpr std::array<IdPair, 64> kIds22 = {{
    {"BUF", "RBUF"}, {"CNT", "PCNT"}, {"COM", "COMM"}, {"CRA", "AENC"}, {"ETC", "ETCO"},
    {"GEO", "GEOB"}, {"IPL", "TIPL"}, {"MCI", "MCDI"}, {"MLL", "MLLT"}, {"PIC", "APIC"},
    {"POP", "POPM"}, {"REV", "RVRB"}, {"SLT", "SYLT"}, {"STC", "SYTC"}, {"TAL", "TALB"},
    {"TBP", "TBPM"}, {"TCM", "TCOM"}, {"TCO", "TCON"}, {"TCR", "TCOP"}, {"TDY", "TDLY"},
    {"TEN", "TENC"}, {"TFT", "TFLT"}, {"TKE", "TKEY"}, {"TLA", "TLAN"}, {"TLE", "TLEN"},
    {"TMT", "TMED"}, {"TOA", "TOPE"}, {"TOF", "TOFN"}, {"TOL", "TOLY"}, {"TOR", "TDOR"},
    {"TOT", "TOAL"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TP3", "TPE3"}, {"TP4", "TPE4"},
    {"TPA", "TPOS"}, {"TPB", "TPUB"}, {"TRC", "TSRC"}, {"TRK", "TRCK"}, {"TSS", "TSSE"},
    {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TXT", "TEXT"}, {"TXX", "TXXX"},
    {"TYE", "TDRC"}, {"UFI", "UFID"}, {"ULT", "USLT"}, {"WAF", "WOAF"}, {"WAR", "WOAR"},
    {"WAS", "WOAS"}, {"WCM", "WCOM"}, {"WCP", "WCOP"}, {"WPB", "WPUB"}, {"WXX", "WXXX"},
    {"TCP", "TCMP"}, {"TS2", "TSO2"}, {"TSA", "TSOA"}, {"TSC", "TSOC"}, {"TSP", "TSOP"},
    {"TST", "TSOT"}, {"GP1", "GRP1"}, {"MVN", "MVNM"}, {"MVI", "MVIN"},
}};

// The 2.3 frames that 2.4 renamed or removed. TYER becomes the recording
// time (its year is a valid 2.4 timestamp), TORY the original release time
// and IPLS the involved people list, whose body is the same text list.
// TDAT and TIME (day and time of the recording) and TRDA (free-form dates)
// would have to be merged into TDRC, TSIZ is obsolete, and EQUA and RVAD
// were replaced by EQU2 and RVA2 with another layout: those six are dropped.
constexpr std::array<IdPair, 9> kIds23 = {{
    {"TYER", "TDRC"}, {"TORY", "TDOR"}, {"IPLS", "TIPL"}, {"TDAT", ""}, {"TIME", ""},
    {"TRDA", ""}, {"TSIZ", ""}, {"EQUA", ""}, {"RVAD", ""},
}};

// The 2.4 ID of a frame of `version`, or empty when it is dropped.
std::string_view frame_id_24(std::uint8_t version, std::string_view id) {
  if (version == 2) {
    for (const IdPair& p : kIds22) {
      if (p.from == id) return p.to;
    }
    return {};
  }
  if (version == 3) {
    for (const IdPair& p : kIds23) {
      if (p.from == id) return p.to;
    }
  }
  return id;
}

// ----- Text -----

bool is_known_encoding(std::uint8_t e) { return e <= kUtf8; }

bool is_wide(std::uint8_t encoding) { return encoding == kUtf16 || encoding == kUtf16Be; }

struct Split {
  Bytes head;
  Bytes rest;
  bool terminated = false;
};

// The text up to its terminator (one zero byte, or an aligned pair of them
// in the UTF-16 encodings) and what follows it.
Split split_at_terminator(std::uint8_t encoding, Bytes b) {
  if (is_wide(encoding)) {
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
      if (b[i] == 0 && b[i + 1] == 0) return {b.first(i), b.subspan(i + 2), true};
    }
  } else {
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (b[i] == 0) return {b.first(i), b.subspan(i + 1), true};
    }
  }
  return {b, {}, false};
}

// Little-endian unless the text opens with a big-endian byte-order mark:
// the order that UTF-16 values without their own mark inherit.
bool opens_big_endian(std::uint8_t encoding, Bytes b) {
  if (encoding == kUtf16Be) return true;
  return b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF;
}

// The text in UTF-8, or nullopt when that would pass the allocation limit
// (a text may grow in decoding): such a text is passed over like a damaged
// one.
std::optional<std::string> decode(std::uint8_t encoding, Bytes b, bool big_endian_default) {
  switch (encoding) {
    case kLatin1:
      if (latin1_utf8_size(b) > kAllocationLimit) return std::nullopt;
      return latin1_to_utf8(b);
    case kUtf16:
    case kUtf16Be:
      big_endian_default = big_endian_default || encoding == kUtf16Be;
      if (utf16_utf8_size(b, big_endian_default) > kAllocationLimit) return std::nullopt;
      return utf16_to_utf8(b, big_endian_default);
    default:
      if (sanitized_utf8_size(b) > kAllocationLimit) return std::nullopt;
      return sanitize_utf8(b);
  }
}

std::optional<std::string> decode_latin1(Bytes b) { return decode(kLatin1, b, false); }

// The terminator-separated values of a text: one terminator at the very end
// closes the last value rather than opening an empty one. At most `limit`
// values are decoded; a value that cannot be decoded fails them all.
std::optional<std::vector<std::string>> decode_values(std::uint8_t encoding, Bytes b,
                                                      std::size_t limit) {
  std::vector<std::string> values;
  bool big_endian = opens_big_endian(encoding, b);
  while (values.size() < limit) {
    Split s = split_at_terminator(encoding, b);
    auto value = decode(encoding, s.head, big_endian);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
    // A terminator with nothing after it closes the text.
    if (!s.terminated || s.rest.empty()) break;
    b = s.rest;
  }
  return values;
}

// One text without splitting, one trailing terminator removed.
std::optional<std::string> decode_whole(std::uint8_t encoding, Bytes b) {
  std::size_t unit = is_wide(encoding) ? 2 : 1;
  if (b.size() >= unit && b.size() % unit == 0 &&
      std::all_of(b.end() - static_cast<std::ptrdiff_t>(unit), b.end(),
                  [](std::uint8_t c) { return c == 0; })) {
    b = b.first(b.size() - unit);
  }
  return decode(encoding, b, opens_big_endian(encoding, b));
}

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t pos = 0;
  std::size_t begin = s.size();
  std::size_t end = 0;
  while (pos < s.size()) {
    std::size_t at = pos;
    char32_t c = next_code_point(s, pos);
    if (!is_white_space(c)) {
      if (begin == s.size()) begin = at;
      end = pos;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

// An optional "+", then one or more ASCII digits, at most 4294967295.
bool is_unsigned_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return false;
  }
  return true;
}

// A TCON genre: an ID3v1 genre number, the two 2.3 keywords, or a name.
std::string genre_text(std::string_view genre) {
  std::string_view digits = genre;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.size() <= 3 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned number = 0;
    for (char c : digits) number = number * 10 + static_cast<unsigned>(c - '0');
    if (number <= 191) {
      if (auto name = id3v1::genre_name(number)) return std::string(*name);
    }
  }
  if (genre == "RX") return "Remix";
  if (genre == "CR") return "Cover";
  return std::string(genre);
}

std::optional<PictureMime> mime_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  using K = PictureMime::Kind;
  if (ascii_iequals(text, "image/png")) return PictureMime{K::PNG, {}};
  if (ascii_iequals(text, "image/jpeg") || ascii_iequals(text, "image/jpg")) {
    return PictureMime{K::JPEG, {}};
  }
  if (ascii_iequals(text, "image/tiff")) return PictureMime{K::TIFF, {}};
  if (ascii_iequals(text, "image/bmp")) return PictureMime{K::BMP, {}};
  if (ascii_iequals(text, "image/gif")) return PictureMime{K::GIF, {}};
  return PictureMime{K::Other, std::string(text)};
}

// The image format of a 2.2 PIC frame: three letters.
std::optional<PictureMime> mime_from_format22(std::string_view format) {
  if (format.empty() || format.find('\0') == 0) return std::nullopt;
  using K = PictureMime::Kind;
  if (ascii_iequals(format, "PNG")) return PictureMime{K::PNG, {}};
  if (ascii_iequals(format, "JPG")) return PictureMime{K::JPEG, {}};
  if (ascii_iequals(format, "GIF")) return PictureMime{K::GIF, {}};
  if (ascii_iequals(format, "BMP")) return PictureMime{K::BMP, {}};
  if (ascii_iequals(format, "TIF")) return PictureMime{K::TIFF, {}};
  return PictureMime{K::Other, std::string(format)};
}

std::string_view mime_for_writing(const std::optional<PictureMime>& mime) {
  // A picture without a media type gets an empty MIME text: readers take
  // it for "image/" with the type left open, and it reads back as none.
  if (!mime) return {};
  switch (mime->kind) {
    case PictureMime::Kind::PNG:
      return "image/png";
    case PictureMime::Kind::JPEG:
      return "image/jpeg";
    case PictureMime::Kind::TIFF:
      return "image/tiff";
    case PictureMime::Kind::BMP:
      return "image/bmp";
    case PictureMime::Kind::GIF:
      return "image/gif";
    case PictureMime::Kind::Other:
      return mime->other;
  }
  return {};
}

// A language code as three bytes of text, when it is plain ASCII.
std::string language_text(Bytes b) {
  if (std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c < 0x80; })) {
    return std::string(as_chars(b));
  }
  return "XXX";
}

std::size_t item_limit() {
  constexpr std::size_t largest =
      std::max({sizeof(TagEntry), sizeof(TagPicture), sizeof(OpaqueItem)});
  // Twice the item size: a growing vector may hold twice what it uses.
  return static_cast<std::size_t>(kAllocationLimit / (2 * largest));
}

// ----- Reading frames -----

// Turns frame bodies (with unsynchronisation, grouping byte and data length
// indicator removed) into entries, pictures and opaque items. A body that
// does not hold what its frame ID promises (an unknown text encoding, a
// missing terminator) is passed over: the frames around it are intact, and
// writing it back would only carry the damage along.
class FrameReader {
 public:
  explicit FrameReader(GenericTag& tag) : tag_(tag) {}

  bool full() const { return count_ >= item_limit(); }

  void keep_opaque(std::string id, std::uint16_t flags, std::uint8_t version, Bytes body) {
    if (full()) return;
    ++count_;
    tag_.opaque.push_back(OpaqueItem{std::move(id), flags, version, {body.begin(), body.end()}});
  }

  // A frame of any version; `id` is its 2.4 ID.
  void read(std::string_view id, Bytes body) {
    if (body.empty()) return;
    if (id == "TXXX") {
      user_text(body);
    } else if (id == "TRCK") {
      pair(body, GenericKey::TrackNoKey, GenericKey::TrackOfKey);
    } else if (id == "TPOS") {
      pair(body, GenericKey::DiscNoKey, GenericKey::DiscOfKey);
    } else if (id == "TCON") {
      genres(body);
    } else if (id.front() == 'T') {
      text(id, body);
    } else if (id == "COMM") {
      comment(body);
    } else if (id == "USLT") {
      lyrics(body);
    } else if (id == "APIC") {
      picture(body);
    } else if (id == "WXXX") {
      user_url(body);
    } else if (id.front() == 'W') {
      if (auto url = decode_latin1(split_at_terminator(kLatin1, body).head)) {
        add(TagKey(std::string(id)), Locator{std::move(*url)});
      }
    } else {
      add(TagKey(std::string(id)), std::vector<std::uint8_t>(body.begin(), body.end()));
    }
  }

  // A 2.2 PIC frame: encoding, three-letter image format, type, description, data.
  void picture22(Bytes body) {
    if (body.size() < 5 || !is_known_encoding(body[0])) return;
    std::uint8_t encoding = body[0];
    std::optional<PictureMime> mime = mime_from_format22(as_chars(body.subspan(1, 3)));
    std::uint8_t role = body[4];
    finish_picture(encoding, role, std::move(mime), body.subspan(5));
  }

 private:
  void add(TagKey key, EntryValue value, std::string language = "XXX",
           std::string description = {}) {
    if (full()) return;
    ++count_;
    tag_.entries.push_back(
        TagEntry{std::move(key), std::move(value), std::move(language), std::move(description)});
  }

  std::size_t room() const { return full() ? 0 : item_limit() - count_; }

  std::optional<std::vector<std::string>> values_of(Bytes body) {
    if (!is_known_encoding(body[0])) return std::nullopt;
    return decode_values(body[0], body.subspan(1), room());
  }

  void text(std::string_view id, Bytes body) {
    auto values = values_of(body);
    if (!values) return;
    std::optional<GenericKey> generic = key_for_field(TagFormat::ID3v2, id);
    TagKey key = generic ? TagKey(*generic) : TagKey(std::string(id));
    for (std::string& v : *values) add(key, std::move(v));
  }

  // TRCK and TPOS: a number, and after the first "/" or NUL a total. When
  // either part is not a number the text is kept whole under the total key,
  // so that nothing is lost and the record sees no number. The values are
  // the text cut at its NULs, so a total behind a NUL is the second value,
  // and one that spans a further NUL is no number.
  void pair(Bytes body, GenericKey number_key, GenericKey total_key) {
    auto values = values_of(body);
    if (!values) return;
    std::string_view number = values->front();
    std::optional<std::string_view> total;
    bool total_holds_nul = false;
    if (std::size_t slash = number.find('/'); slash != std::string_view::npos) {
      total = number.substr(slash + 1);
      number = number.substr(0, slash);
      total_holds_nul = values->size() > 1;
    } else if (values->size() > 1) {
      total = (*values)[1];
      total_holds_nul = values->size() > 2;
    }
    number = trim_white_space(number);
    if (total) total = trim_white_space(*total);
    if (!total_holds_nul && is_unsigned_number(number) && (!total || is_unsigned_number(*total))) {
      add(number_key, std::string(number));
      if (total) add(total_key, std::string(*total));
      return;
    }
    for (std::string& v : *values) add(total_key, std::move(v));
  }

  // TCON: NUL-separated genres, 2.3 "(n)" references (each followed by more
  // text or another reference), ID3v1 genre numbers, "RX" and "CR". A genre
  // that a NUL follows is the whole text before it, so references are read
  // in the last value only.
  void genres(Bytes body) {
    auto values = values_of(body);
    if (!values) return;
    for (std::size_t i = 0; i + 1 < values->size(); ++i) {
      add(GenericKey::GenreKey, genre_text((*values)[i]));
    }
    std::string_view text = values->back();
    while (!text.empty() && !full()) {
      std::string_view genre;
      if (std::size_t close = text.find(')'); text.front() == '(' && close != std::string_view::npos) {
        genre = text.substr(1, close - 1);
        text.remove_prefix(close + 1);
      } else {
        genre = text;
        text = {};
      }
      add(GenericKey::GenreKey, genre_text(genre));
    }
  }

  // TXXX: the description names the key. One that is empty or four bytes
  // long could not be told apart from a frame ID when written back under
  // its name, so the frame is kept whole instead.
  void user_text(Bytes body) {
    std::uint8_t encoding = body[0];
    if (!is_known_encoding(encoding)) return;
    Split s = split_at_terminator(encoding, body.subspan(1));
    if (!s.terminated) return;
    auto description = decode(encoding, s.head, opens_big_endian(encoding, s.head));
    if (!description) return;
    if (description->empty() || description->size() == 4) {
      keep_opaque("TXXX", 0, 4, body);
      return;
    }
    auto values = decode_values(encoding, s.rest, room());
    if (!values) return;
    std::optional<GenericKey> generic = key_for_field(TagFormat::ID3v2, *description);
    TagKey key = generic ? TagKey(*generic) : TagKey(std::move(*description));
    for (std::string& v : *values) add(key, std::move(v));
  }

  struct LanguageText {
    std::uint8_t encoding;
    std::string language;
    std::string description;
    Bytes text;
  };

  // The COMM and USLT layout: encoding, language, description, text. Without
  // a terminator the bytes are taken as the text with no description.
  static std::optional<LanguageText> language_text_frame(Bytes body) {
    if (body.size() < 4 || !is_known_encoding(body[0])) return std::nullopt;
    std::uint8_t encoding = body[0];
    Split s = split_at_terminator(encoding, body.subspan(4));
    LanguageText out{encoding, language_text(body.subspan(1, 3)), {}, s.head};
    if (s.terminated) {
      auto description = decode(encoding, s.head, opens_big_endian(encoding, s.head));
      if (!description) return std::nullopt;
      out.description = std::move(*description);
      out.text = s.rest;
    }
    return out;
  }

  void comment(Bytes body) {
    auto frame = language_text_frame(body);
    if (!frame) return;
    auto values = decode_values(frame->encoding, frame->text, room());
    if (!values) return;
    GenericKey key = key_for_field(TagFormat::ID3v2, "COMM").value_or(GenericKey::CommentKey);
    for (std::string& v : *values) add(key, std::move(v), frame->language, frame->description);
  }

  void lyrics(Bytes body) {
    auto frame = language_text_frame(body);
    if (!frame) return;
    auto text = decode_whole(frame->encoding, frame->text);
    if (!text) return;
    add(TagKey(std::string("USLT")), std::move(*text), std::move(frame->language),
        std::move(frame->description));
  }

  // APIC: encoding, MIME type (ISO-8859-1), picture type, description, data.
  void picture(Bytes body) {
    std::uint8_t encoding = body[0];
    if (!is_known_encoding(encoding)) return;
    Split mime = split_at_terminator(kLatin1, body.subspan(1));
    if (!mime.terminated || mime.rest.empty()) return;
    auto mime_text = decode_latin1(mime.head);
    if (!mime_text) return;
    finish_picture(encoding, mime.rest[0], mime_from_text(*mime_text), mime.rest.subspan(1));
  }

  void finish_picture(std::uint8_t encoding, std::uint8_t role, std::optional<PictureMime> mime,
                      Bytes rest) {
    Split description = split_at_terminator(encoding, rest);
    if (!description.terminated || full()) return;
    auto text = decode(encoding, description.head, opens_big_endian(encoding, description.head));
    if (!text) return;
    TagPicture out;
    out.role = role;
    out.mime = std::move(mime);
    if (!text->empty()) out.description = std::move(*text);
    out.data.assign(description.rest.begin(), description.rest.end());
    ++count_;
    tag_.pictures.push_back(std::move(out));
  }

  // WXXX: encoding, description, URL (always ISO-8859-1).
  void user_url(Bytes body) {
    std::uint8_t encoding = body[0];
    if (!is_known_encoding(encoding)) return;
    Split s = split_at_terminator(encoding, body.subspan(1));
    if (!s.terminated) return;
    auto description = decode(encoding, s.head, opens_big_endian(encoding, s.head));
    auto url = decode_latin1(split_at_terminator(kLatin1, s.rest).head);
    if (!description || !url) return;
    add(TagKey(std::string("WXXX")), Locator{std::move(*url)}, "XXX", std::move(*description));
  }

  GenericTag& tag_;
  std::size_t count_ = 0;
};

// The size of a 2.4 frame. iTunes and others wrote 2.4 frame sizes as plain
// 32-bit numbers; where the synchsafe reading does not end on another frame,
// padding or the end of the tag but the plain reading does, the plain one is
// what the writer meant.
std::uint64_t frame_size_24(Bytes frames, std::size_t pos) {
  std::size_t at = pos + 4;
  std::uint32_t plain = read_be(frames, at, 4);
  if (!is_synchsafe(frames, at)) return plain;
  std::uint32_t safe = read_synchsafe(frames, at);
  if (safe == plain) return safe;
  auto lands = [&](std::uint64_t size) {
    std::uint64_t next = pos + kFrameHeaderSize + size;
    if (next > frames.size()) return false;
    if (next == frames.size() || frames[next] == 0) return true;
    return frames.size() - next >= 4 && is_frame_id(frames.subspan(next, 4));
  };
  if (lands(safe) || !lands(plain)) return safe;
  return plain;
}

// Walks the frames. The walk ends at padding, at a frame header that is
// damaged (not a frame ID) and at a frame whose size runs past the tag:
// what follows cannot be located, and the frames before it are kept.
void walk_frames(std::uint8_t version, Bytes frames, bool all_unsynchronised,
                 FrameReader& reader) {
  const std::size_t header_size = version == 2 ? kFrameHeaderSize22 : kFrameHeaderSize;
  const std::size_t id_size = version == 2 ? 3 : 4;
  std::size_t pos = 0;
  while (frames.size() - pos >= header_size && !reader.full()) {
    if (frames[pos] == 0) break;  // padding
    Bytes head = frames.subspan(pos, header_size);
    if (!is_frame_id(head.first(id_size))) break;
    std::uint64_t size = 0;
    std::uint16_t flags = 0;
    if (version == 2) {
      size = read_be(head, 3, 3);
    } else if (version == 3) {
      size = read_be(head, 4, 4);
      flags = static_cast<std::uint16_t>(read_be(head, 8, 2));
    } else {
      size = frame_size_24(frames, pos);
      flags = static_cast<std::uint16_t>(read_be(head, 8, 2));
    }
    std::size_t start = pos + header_size;
    if (size > frames.size() - start) break;
    Bytes stored = frames.subspan(start, static_cast<std::size_t>(size));
    pos = start + static_cast<std::size_t>(size);
    if (size > kAllocationLimit) continue;

    std::string_view stored_id = as_chars(head.first(id_size));
    if (version == 2) {
      std::string_view id = frame_id_24(2, stored_id);
      if (id.empty()) continue;
      if (stored_id == "PIC") {
        reader.picture22(stored);
      } else {
        reader.read(id, stored);
      }
    } else if (version == 3) {
      std::string_view id = frame_id_24(3, stored_id);
      if (id.empty()) continue;
      if ((flags & (k23Compression | k23Encryption)) != 0) {
        // Kept with its 2.3 ID and layout; the writer converts it.
        reader.keep_opaque(std::string(stored_id), flags, 3, stored);
        continue;
      }
      Bytes body = stored;
      if ((flags & k23Grouping) != 0) {
        if (body.empty()) continue;
        body = body.subspan(1);
      }
      reader.read(id, body);
    } else {
      if ((flags & (k24Compression | k24Encryption)) != 0) {
        // Kept as stored; a tag-wide unsynchronisation becomes the frame's own.
        std::uint16_t kept = all_unsynchronised ? (flags | k24Unsynchronisation) : flags;
        reader.keep_opaque(std::string(stored_id), kept, 4, stored);
        continue;
      }
      Bytes body = stored;
      std::vector<std::uint8_t> resynchronised;
      if (all_unsynchronised || (flags & k24Unsynchronisation) != 0) {
        resynchronised = undo_unsynchronisation(stored);
        body = resynchronised;
      }
      if ((flags & k24Grouping) != 0) {
        if (body.empty()) continue;
        body = body.subspan(1);
      }
      if ((flags & k24DataLength) != 0) {
        if (body.size() < 4) continue;
        body = body.subspan(4);
      }
      reader.read(stored_id, body);
    }
  }
}

// Where the frames start after an extended header, or why it cannot be read.
std::expected<std::size_t, ParseError> skip_extended_header(std::uint8_t version, Bytes body) {
  if (version == 3) {
    // 2.3: a plain size that does not count its own four bytes.
    if (body.size() < 4) return std::unexpected(ParseError{"truncated extended header"});
    std::uint64_t end = std::uint64_t{4} + read_be(body, 0, 4);
    if (end > body.size()) return std::unexpected(ParseError{"extended header runs past the tag"});
    return static_cast<std::size_t>(end);
  }
  // 2.4: a synchsafe size that counts the whole extended header.
  if (body.size() < 6) return std::unexpected(ParseError{"truncated extended header"});
  if (!is_synchsafe(body, 0)) return std::unexpected(ParseError{"extended header size not synchsafe"});
  std::uint32_t size = read_synchsafe(body, 0);
  if (size < 6 || size > body.size()) {
    return std::unexpected(ParseError{"invalid extended header size"});
  }
  return static_cast<std::size_t>(size);
}

// ----- Writing -----

// A frame to write: a body made of an owned head and borrowed bytes (picture
// data, raw frame bodies), so that large data is copied once, into the tag.
struct FrameOut {
  std::string id;
  std::uint16_t flags = 0;
  std::vector<std::uint8_t> head;
  Bytes tail;
  std::uint64_t body_size() const { return head.size() + tail.size(); }
};

std::string_view until_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

// Values separated by NUL; when the last value is empty it gets its own
// terminator, since a reader takes a single trailing NUL as the end of the
// text rather than as an empty value.
void put_values(std::vector<std::uint8_t>& out, const std::vector<std::string_view>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out.push_back(0);
    put_text(out, values[i]);
  }
  if (values.size() >= 2 && values.back().empty()) out.push_back(0);
}

std::string_view language_of(const TagEntry& e) {
  return e.language.size() == 3 ? std::string_view(e.language) : std::string_view("XXX");
}

std::optional<std::string_view> text_of(const EntryValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* l = std::get_if<Locator>(&v)) return l->url;
  return std::nullopt;
}

// An optional "+" and one or more ASCII digits, as pair parts are read.
bool is_plain_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Entries gathered into frames: entries that share a frame (a text frame's
// values, a TXXX description, a COMM language and description, a TRCK pair)
// meet in one slot, placed where the first of them stood.
class FrameBuilder {
 public:
  void add(const TagEntry& entry) {
    if (entry.key.is_generic()) {
      add_generic(std::get<GenericKey>(entry.key.value), entry);
    } else {
      add_free(*entry.key.free_name(), entry);
    }
  }

  std::vector<FrameOut> finish() {
    std::vector<FrameOut> out;
    out.reserve(slots_.size());
    for (Slot& slot : slots_) {
      if (auto frame = render(slot)) out.push_back(std::move(*frame));
    }
    return out;
  }

 private:
  enum class Kind { Text, UserText, Comment, Pair, Ready };

  struct Slot {
    Kind kind = Kind::Ready;
    std::string id;           // Text, Pair
    std::string_view description;  // UserText, Comment
    std::string_view language;     // Comment
    std::vector<std::string_view> values;
    std::optional<std::string_view> number, total;  // Pair
    FrameOut ready;
  };

  Slot& slot(std::string group, Kind kind) {
    auto [it, inserted] = index_.try_emplace(std::move(group), slots_.size());
    if (inserted) {
      slots_.emplace_back();
      slots_.back().kind = kind;
    }
    return slots_[it->second];
  }

  void text_value(std::string_view id, std::string_view value) {
    Slot& s = slot("T" + std::string(id), Kind::Text);
    s.id = id;
    s.values.push_back(value);
  }

  void user_text_value(std::string_view description, std::string_view value) {
    description = until_nul(description);
    Slot& s = slot("X" + std::string(description), Kind::UserText);
    s.description = description;
    s.values.push_back(value);
  }

  void comment_value(const TagEntry& e, std::string_view value) {
    std::string_view language = language_of(e);
    std::string_view description = until_nul(e.description);
    std::string group = "C" + std::string(language);
    group += description;
    Slot& s = slot(std::move(group), Kind::Comment);
    s.language = language;
    s.description = description;
    s.values.push_back(value);
  }

  void ready(FrameOut frame) {
    slots_.emplace_back();
    slots_.back().kind = Kind::Ready;
    slots_.back().ready = std::move(frame);
  }

  void add_generic(GenericKey key, const TagEntry& e) {
    std::optional<std::string_view> field = field_for_key(TagFormat::ID3v2, key);
    std::optional<std::string_view> value = text_of(e.value);
    if (!field || !value) return;
    if (*field == "TRCK" || *field == "TPOS") {
      Slot& s = slot("P" + std::string(*field), Kind::Pair);
      s.id = *field;
      bool is_number = key == GenericKey::TrackNoKey || key == GenericKey::DiscNoKey;
      std::optional<std::string_view>& part = is_number ? s.number : s.total;
      if (!part) part = *value;
    } else if (*field == "COMM") {
      comment_value(e, *value);
    } else if (is_frame_id(*field)) {
      text_value(*field, *value);
    } else {
      user_text_value(*field, *value);
    }
  }

  void add_free(std::string_view name, const TagEntry& e) {
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&e.value);
    if (!is_frame_id(name)) {
      // A field without a frame of its own: a TXXX frame named after it.
      // Raw bytes have no such frame and are not written.
      if (auto value = text_of(e.value)) user_text_value(name, *value);
      return;
    }
    if (bytes) {
      if (!bytes->empty()) ready(FrameOut{std::string(name), 0, {}, *bytes});
      return;
    }
    std::string_view value = *text_of(e.value);
    if (name == "TXXX") {
      user_text_value(e.description, value);
    } else if (name == "COMM") {
      comment_value(e, value);
    } else if (name.front() == 'T') {
      text_value(name, value);
    } else if (name == "USLT") {
      FrameOut f{"USLT", 0, {kUtf8}, {}};
      put_text(f.head, language_of(e));
      put_text(f.head, until_nul(e.description));
      f.head.push_back(0);
      put_text(f.head, value);
      // A reader drops one trailing NUL as the terminator.
      if (!value.empty() && value.back() == '\0') f.head.push_back(0);
      ready(std::move(f));
    } else if (name == "WXXX") {
      FrameOut f{"WXXX", 0, {kUtf8}, {}};
      put_text(f.head, until_nul(e.description));
      f.head.push_back(0);
      put_text(f.head, utf8_to_latin1(value));
      ready(std::move(f));
    } else if (name.front() == 'W') {
      FrameOut f{std::string(name), 0, {}, {}};
      put_text(f.head, utf8_to_latin1(value));
      if (!f.head.empty()) ready(std::move(f));
    } else {
      // Text under the name of a binary frame: its layout is unknown here,
      // so the text goes into a TXXX frame of that name.
      user_text_value(name, value);
    }
  }

  static std::optional<FrameOut> render(Slot& s) {
    switch (s.kind) {
      case Kind::Ready:
        return std::move(s.ready);
      case Kind::Text: {
        FrameOut f{s.id, 0, {kUtf8}, {}};
        put_values(f.head, s.values);
        return f;
      }
      case Kind::UserText: {
        FrameOut f{"TXXX", 0, {kUtf8}, {}};
        put_text(f.head, s.description);
        f.head.push_back(0);
        put_values(f.head, s.values);
        return f;
      }
      case Kind::Comment: {
        FrameOut f{"COMM", 0, {kUtf8}, {}};
        put_text(f.head, s.language);
        put_text(f.head, s.description);
        f.head.push_back(0);
        put_values(f.head, s.values);
        return f;
      }
      case Kind::Pair: {
        if (!s.number && !s.total) return std::nullopt;
        FrameOut f{s.id, 0, {kUtf8}, {}};
        if (!s.number && !is_plain_decimal(*s.total)) {
          // A frame that was no "n/t" pair comes back as its total entry;
          // "0/" in front of it would be read the same way and grow by one
          // "0/" on every save, so such a text is written as it was.
          put_text(f.head, *s.total);
          return f;
        }
        put_text(f.head, s.number.value_or("0"));
        if (s.total) {
          f.head.push_back('/');
          put_text(f.head, *s.total);
        }
        return f;
      }
    }
    return std::nullopt;
  }

  std::vector<Slot> slots_;
  std::map<std::string, std::size_t> index_;
};

FrameOut picture_frame(const TagPicture& p) {
  FrameOut f{"APIC", 0, {kUtf8}, p.data};
  // The MIME type is ISO-8859-1 whatever the frame's encoding.
  put_text(f.head, utf8_to_latin1(until_nul(mime_for_writing(p.mime))));
  f.head.push_back(0);
  f.head.push_back(p.role);
  put_text(f.head, until_nul(p.description.value_or(std::string())));
  f.head.push_back(0);
  return f;
}

// An opaque frame in 2.4 form. 2.4 items go back as they came. A 2.3 item
// has its flags moved to the 2.4 positions and the extra bytes after its
// header reordered: 2.3 puts the decompressed size (4 plain bytes), the
// encryption method and the group byte in that order; 2.4 puts the group
// byte, the method and the data length (4 synchsafe bytes) in that order,
// and requires the data length with compression. Dropped: items whose ID
// 2.4 lacks, items too short for the extras their flags announce, and
// compressed items whose decompressed size needs more than 28 bits.
std::optional<FrameOut> opaque_frame(const OpaqueItem& item) {
  if (item.version == 4) {
    if (!is_frame_id(item.id) || item.body.empty()) return std::nullopt;
    return FrameOut{item.id, item.flags, {}, item.body};
  }
  if (item.version != 3 || !is_frame_id(item.id)) return std::nullopt;
  std::string_view id = frame_id_24(3, item.id);
  if (id.empty()) return std::nullopt;
  Bytes body = item.body;
  std::size_t at = 0;
  bool compressed = (item.flags & k23Compression) != 0;
  bool encrypted = (item.flags & k23Encryption) != 0;
  bool grouped = (item.flags & k23Grouping) != 0;
  std::size_t extras = (compressed ? 4 : 0) + (encrypted ? 1 : 0) + (grouped ? 1 : 0);
  if (body.size() <= extras) return std::nullopt;
  std::uint32_t decompressed = 0;
  if (compressed) {
    decompressed = read_be(body, at, 4);
    at += 4;
    if (decompressed >= kSynchsafeLimit) return std::nullopt;
  }
  std::optional<std::uint8_t> method, group;
  if (encrypted) method = body[at++];
  if (grouped) group = body[at++];

  FrameOut f{std::string(id), 0, {}, body.subspan(at)};
  if ((item.flags & k23TagAlterPreservation) != 0) f.flags |= k24TagAlterPreservation;
  if ((item.flags & k23FileAlterPreservation) != 0) f.flags |= k24FileAlterPreservation;
  if ((item.flags & k23ReadOnly) != 0) f.flags |= k24ReadOnly;
  if (group) {
    f.flags |= k24Grouping;
    f.head.push_back(*group);
  }
  if (method) {
    f.flags |= k24Encryption;
    f.head.push_back(*method);
  }
  if (compressed) {
    f.flags |= k24Compression | k24DataLength;
    put_synchsafe(f.head, decompressed);
  }
  return f;
}

std::size_t leading_tag_size(const std::vector<std::uint8_t>& content) {
  auto header = parse_header(content);
  if (!header) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(header->total_size(), content.size()));
}

// Replaces the first `old_size` bytes of `content` with `front`, moving the
// rest once and reallocating at most once.
void replace_front(std::vector<std::uint8_t>& content, std::size_t old_size,
                   const std::vector<std::uint8_t>& front) {
  if (front.size() <= old_size) {
    content.erase(content.begin(),
                  content.begin() + static_cast<std::ptrdiff_t>(old_size - front.size()));
  } else {
    content.insert(content.begin(), front.size() - old_size, std::uint8_t{0});
  }
  std::copy(front.begin(), front.end(), content.begin());
}

}  // namespace

std::size_t max_items() { return item_limit(); }

std::optional<Header> parse_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  if (bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3') return std::nullopt;
  if (bytes[3] < 2 || bytes[3] > 4) return std::nullopt;
  if (!is_synchsafe(bytes, 6)) return std::nullopt;
  Header h;
  h.major = bytes[3];
  h.revision = bytes[4];
  h.flags = bytes[5];
  h.size = read_synchsafe(bytes, 6);
  return h;
}

// What fails the whole tag: a version outside 2.2 to 2.4, and an extended
// header that cannot be read (without it the first frame cannot be found).
// Everything after that is passed over frame by frame: a damaged frame
// header or a frame that runs past the tag ends the walk and the tag keeps
// the frames before it; a frame whose body is damaged yields nothing.
std::expected<GenericTag, ParseError> parse_tag(const Header& header,
                                                std::span<const std::uint8_t> body) {
  if (header.major < 2 || header.major > 4) {
    return std::unexpected(ParseError{"unknown ID3v2 version"});
  }
  GenericTag tag(TagFormat::ID3v2);
  body = body.first(std::min<std::size_t>(body.size(), header.size));
  // The 2.2 standard defined no compression scheme and asks readers to
  // ignore a tag that sets the compression flag.
  if (header.major == 2 && (header.flags & kTagCompression22) != 0) return tag;

  bool unsynchronised = (header.flags & kTagUnsynchronisation) != 0;
  std::vector<std::uint8_t> resynchronised;
  if (unsynchronised && header.major < 4) {
    // Before 2.4 the whole tag body, extended header included, is unsynchronised.
    resynchronised = undo_unsynchronisation(body);
    body = resynchronised;
  }
  std::size_t start = 0;
  if (header.major >= 3 && (header.flags & kTagExtendedHeader) != 0) {
    auto skip = skip_extended_header(header.major, body);
    if (!skip) return std::unexpected(skip.error());
    start = *skip;
  }
  FrameReader reader(tag);
  // In 2.4 unsynchronisation is undone frame by frame; the tag flag means
  // that every frame has it.
  walk_frames(header.major, body.subspan(start), unsynchronised && header.major == 4, reader);
  return tag;
}

std::expected<void, TagError> check_tag_size(std::uint64_t body_size) {
  if (body_size >= kSynchsafeLimit) return std::unexpected(TagError::of(TagError::Kind::TooLarge));
  return {};
}

std::expected<std::vector<std::uint8_t>, TagError> render_tag(const GenericTag& tag,
                                                              const WriteSettings& settings) {
  FrameBuilder builder;
  for (const TagEntry& e : tag.entries) builder.add(e);
  std::vector<FrameOut> frames = builder.finish();
  for (const TagPicture& p : tag.pictures) frames.push_back(picture_frame(p));
  for (const OpaqueItem& item : tag.opaque) {
    if (auto f = opaque_frame(item)) frames.push_back(std::move(*f));
  }
  if (frames.empty()) return std::vector<std::uint8_t>{};

  std::uint64_t size = settings.preferred_padding;
  for (const FrameOut& f : frames) size += kFrameHeaderSize + f.body_size();
  if (auto ok = check_tag_size(size); !ok) return std::unexpected(ok.error());

  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(kHeaderSize + size));
  put_text(out, "ID3");
  out.push_back(4);
  out.push_back(0);
  out.push_back(0);
  put_synchsafe(out, static_cast<std::uint32_t>(size));
  for (const FrameOut& f : frames) {
    put_text(out, f.id);
    put_synchsafe(out, static_cast<std::uint32_t>(f.body_size()));
    put_be16(out, f.flags);
    out.insert(out.end(), f.head.begin(), f.head.end());
    out.insert(out.end(), f.tail.begin(), f.tail.end());
  }
  out.resize(out.size() + settings.preferred_padding, 0);
  return out;
}

std::expected<void, TagError> write_leading_tag(std::vector<std::uint8_t>& content,
                                                const GenericTag& tag,
                                                const WriteSettings& settings) {
  auto rendered = render_tag(tag, settings);
  if (!rendered) return std::unexpected(rendered.error());
  replace_front(content, leading_tag_size(content), *rendered);
  return {};
}

void strip_leading_tag(std::vector<std::uint8_t>& content) {
  replace_front(content, leading_tag_size(content), {});
}

}  // namespace audio::id3v2
