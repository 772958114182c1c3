// Reading ID3v2 tags of versions 2.2, 2.3 and 2.4 into a GenericTag: the
// header and extended header, unsynchronisation, the frame walk with its
// damage rules, text decoding within the allocation limit, and the mapping
// of frames to generic and free keys.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "../byte_source.h"
#include "../text_encoding.h"
#include "id3v1.h"
#include "id3v2.h"
#include "id3v2_frames.h"

namespace audio::id3v2 {

using namespace detail;

namespace {

// ----- Frame IDs of older versions -----

struct IdPair {
  std::string_view from;
  std::string_view to;  // empty: the frame has no 2.4 form and is dropped
};

// The 2.2 frames that have a 2.4 equivalent, and the three-letter frames
// that iTunes adds. Every other 2.2 frame is dropped, among them CRM
// (encrypted meta frame), LNK (its body names 2.2 frame IDs), EQU and RVA
// (replaced by frames of another layout), TRD and TSI (no 2.4 frame). TDA
// and TIM join the date of TYE (see DatePart).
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
// TDAT and TIME (day and time of the recording) join that date (see
// DatePart). TRDA (free-form dates) has no 2.4 form, TSIZ is obsolete, and
// EQUA and RVAD were replaced by EQU2 and RVA2 with another layout: those
// four are dropped.
constexpr std::array<IdPair, 9> kIds23 = {{
    {"TYER", "TDRC"}, {"TORY", "TDOR"}, {"IPLS", "TIPL"}, {"TDAT", ""}, {"TIME", ""},
    {"TRDA", ""}, {"TSIZ", ""}, {"EQUA", ""}, {"RVAD", ""},
}};

// ID3v2.2 and 2.3 keep the day and the time of the recording apart from its
// year: TDA/TDAT as "DDMM", TIM/TIME as "HHMM". 2.4 has the one timestamp
// TDRC, which the year becomes, so well-formed parts join it there as
// "YYYY-MM-DD" and "YYYY-MM-DDTHH:MM" rather than being lost.
enum class DatePart { Year, Day, Time };

std::optional<DatePart> date_part(std::string_view stored_id) {
  if (stored_id == "TYE" || stored_id == "TYER") return DatePart::Year;
  if (stored_id == "TDA" || stored_id == "TDAT") return DatePart::Day;
  if (stored_id == "TIM" || stored_id == "TIME") return DatePart::Time;
  return std::nullopt;
}

bool is_digits(std::string_view text, std::size_t count) {
  return text.size() == count &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ----- Bytes -----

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

// An APIC MIME text; an empty one names no type.
std::optional<PictureMime> mime_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return picture_mime_from_text(text);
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
// writing it back would only carry the damage along. What the reader could
// not take although it is sound (an item past the item cap, a text whose
// decoding passes the allocation limit, a frame above the limit) marks the
// tag partial: a save would lose it, so a save refuses the tag.
class FrameReader {
 public:
  explicit FrameReader(GenericTag& tag) : tag_(tag) {}

  bool full() const { return count_ >= item_limit(); }
  void mark_partial() { tag_.partial = true; }

  void keep_opaque(std::string id, std::uint16_t flags, std::uint8_t version, Bytes body) {
    if (!take_item()) return;
    tag_.opaque.push_back(OpaqueItem{std::move(id), flags, version, {body.begin(), body.end()}});
  }

  // A year, day or time frame of 2.2 or 2.3.
  void date(DatePart part, Bytes body) {
    if (part == DatePart::Year) {
      const std::size_t before = tag_.entries.size();
      read("TDRC", body);
      if (!year_entry_ && tag_.entries.size() > before) year_entry_ = before;
      return;
    }
    if (body.empty()) return;
    auto values = values_of(body);
    if (!values) return;
    std::optional<std::string>& kept = part == DatePart::Day ? day_ : time_;
    if (!kept) kept = std::move(values->front());
  }

  // After the walk: the day and time join the first year's date entry.
  void finish() {
    if (!year_entry_ || !day_ || !is_digits(*day_, 4)) return;
    auto* date = std::get_if<std::string>(&tag_.entries[*year_entry_].value);
    if (date == nullptr || !is_digits(*date, 4)) return;
    *date += "-" + day_->substr(2, 2) + "-" + day_->substr(0, 2);
    if (time_ && is_digits(*time_, 4)) *date += "T" + time_->substr(0, 2) + ":" + time_->substr(2, 2);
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
      if (auto url = latin1_of(split_at_terminator(kLatin1, body).head)) {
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
  // Counts an item in, or marks the tag partial when the cap is reached.
  bool take_item() {
    if (full()) {
      mark_partial();
      return false;
    }
    ++count_;
    return true;
  }

  void add(TagKey key, EntryValue value, std::string language = "XXX",
           std::string description = {}) {
    if (!take_item()) return;
    tag_.entries.push_back(
        TagEntry{std::move(key), std::move(value), std::move(language), std::move(description)});
  }

  // One value more than there is room for, so that a text with more values
  // than the cap leaves marks the tag partial when that one is added.
  std::size_t room() const { return full() ? 1 : item_limit() - count_ + 1; }

  // The decoders below fail only where a decoded text would pass the
  // allocation limit: such a text is sound but cannot be kept.
  template <typename T>
  std::optional<T> kept(std::optional<T> decoded) {
    if (!decoded) mark_partial();
    return decoded;
  }
  std::optional<std::string> text_of(std::uint8_t encoding, Bytes b) {
    return kept(decode(encoding, b, opens_big_endian(encoding, b)));
  }
  std::optional<std::string> latin1_of(Bytes b) { return kept(decode_latin1(b)); }
  std::optional<std::vector<std::string>> values_in(std::uint8_t encoding, Bytes b) {
    return kept(decode_values(encoding, b, room()));
  }

  std::optional<std::vector<std::string>> values_of(Bytes body) {
    if (!is_known_encoding(body[0])) return std::nullopt;
    return values_in(body[0], body.subspan(1));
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
    number = trim_unicode_white_space(number);
    if (total) total = trim_unicode_white_space(*total);
    const auto is_number = [](std::string_view text) { return parse_entry_number(text).has_value(); };
    if (!total_holds_nul && is_number(number) && (!total || is_number(*total))) {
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
    while (!text.empty()) {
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
    auto description = text_of(encoding, s.head);
    if (!description) return;
    if (description->empty() || description->size() == 4) {
      keep_opaque("TXXX", 0, 4, body);
      return;
    }
    auto values = values_in(encoding, s.rest);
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
  std::optional<LanguageText> language_text_frame(Bytes body) {
    if (body.size() < 4 || !is_known_encoding(body[0])) return std::nullopt;
    std::uint8_t encoding = body[0];
    Split s = split_at_terminator(encoding, body.subspan(4));
    LanguageText out{encoding, language_text(body.subspan(1, 3)), {}, s.head};
    if (s.terminated) {
      auto description = text_of(encoding, s.head);
      if (!description) return std::nullopt;
      out.description = std::move(*description);
      out.text = s.rest;
    }
    return out;
  }

  void comment(Bytes body) {
    auto frame = language_text_frame(body);
    if (!frame) return;
    auto values = values_in(frame->encoding, frame->text);
    if (!values) return;
    GenericKey key = key_for_field(TagFormat::ID3v2, "COMM").value_or(GenericKey::CommentKey);
    for (std::string& v : *values) add(key, std::move(v), frame->language, frame->description);
  }

  void lyrics(Bytes body) {
    auto frame = language_text_frame(body);
    if (!frame) return;
    auto text = kept(decode_whole(frame->encoding, frame->text));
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
    auto mime_text = latin1_of(mime.head);
    if (!mime_text) return;
    finish_picture(encoding, mime.rest[0], mime_from_text(*mime_text), mime.rest.subspan(1));
  }

  void finish_picture(std::uint8_t encoding, std::uint8_t role, std::optional<PictureMime> mime,
                      Bytes rest) {
    Split description = split_at_terminator(encoding, rest);
    if (!description.terminated) return;
    auto text = text_of(encoding, description.head);
    if (!text || !take_item()) return;
    TagPicture out;
    out.role = role;
    out.mime = std::move(mime);
    if (!text->empty()) out.description = std::move(*text);
    out.data = copy_of(description.rest);
    tag_.pictures.push_back(std::move(out));
  }

  // WXXX: encoding, description, URL (always ISO-8859-1).
  void user_url(Bytes body) {
    std::uint8_t encoding = body[0];
    if (!is_known_encoding(encoding)) return;
    Split s = split_at_terminator(encoding, body.subspan(1));
    if (!s.terminated) return;
    auto description = text_of(encoding, s.head);
    auto url = latin1_of(split_at_terminator(kLatin1, s.rest).head);
    if (!description || !url) return;
    add(TagKey(std::string("WXXX")), Locator{std::move(*url)}, "XXX", std::move(*description));
  }

  GenericTag& tag_;
  std::size_t count_ = 0;
  std::optional<std::size_t> year_entry_;
  std::optional<std::string> day_, time_;
};

// The size of a 2.4 frame. iTunes and others wrote 2.4 frame sizes as plain
// 32-bit numbers; where the synchsafe reading does not end on another frame,
// padding or the end of the tag but the plain reading does, the plain one is
// what the writer meant.

// Hands one stored frame to the reader: the version's frame ID and flags
// decide how its body is laid out.
void read_frame(std::uint8_t version, std::string_view stored_id, std::uint16_t flags,
                Bytes stored, bool all_unsynchronised, FrameReader& reader) {
  if (version == 2) {
    std::string_view id = frame_id_24(2, stored_id);
    if (auto part = date_part(stored_id)) {
      reader.date(*part, stored);
    } else if (id.empty()) {
      return;
    } else if (stored_id == "PIC") {
      reader.picture22(stored);
    } else {
      reader.read(id, stored);
    }
  } else if (version == 3) {
    std::string_view id = frame_id_24(3, stored_id);
    std::optional<DatePart> part = date_part(stored_id);
    if (id.empty() && !part) return;
    if ((flags & (k23Compression | k23Encryption)) != 0) {
      // Kept with its 2.3 ID and layout; the writer converts it.
      if (!id.empty()) reader.keep_opaque(std::string(stored_id), flags, 3, stored);
      return;
    }
    Bytes body = stored;
    if ((flags & k23Grouping) != 0) {
      if (body.empty()) return;
      body = body.subspan(1);
    }
    if (part) {
      reader.date(*part, body);
    } else {
      reader.read(id, body);
    }
  } else {
    if ((flags & (k24Compression | k24Encryption)) != 0) {
      // Kept as stored; a tag-wide unsynchronisation becomes the frame's own.
      std::uint16_t kept = all_unsynchronised ? (flags | k24Unsynchronisation) : flags;
      reader.keep_opaque(std::string(stored_id), kept, 4, stored);
      return;
    }
    Bytes body = stored;
    std::vector<std::uint8_t> resynchronised;
    if (all_unsynchronised || (flags & k24Unsynchronisation) != 0) {
      resynchronised = undo_unsynchronisation(stored);
      body = resynchronised;
    }
    if ((flags & k24Grouping) != 0) {
      if (body.empty()) return;
      body = body.subspan(1);
    }
    if ((flags & k24DataLength) != 0) {
      if (body.size() < 4) return;
      body = body.subspan(4);
    }
    reader.read(stored_id, body);
  }
}

// One frame header: its stored ID, body size and flags.
struct FrameHead {
  std::string_view id;
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
};

// The frame header at the start of `head` (header_size bytes), or nullopt at
// padding or a damaged header. A 2.4 size is read as synchsafe unless
// `prefer_plain(safe, plain)` says that only the plain reading ends where a
// frame, padding or the end can follow (the note above).
template <typename PreferPlain>
std::optional<FrameHead> frame_head(std::uint8_t version, Bytes head, PreferPlain prefer_plain) {
  const std::size_t id_size = version == 2 ? 3 : 4;
  if (head[0] == 0 || !is_frame_id(head.first(id_size))) return std::nullopt;
  FrameHead out;
  out.id = as_chars(head.first(id_size));
  if (version == 2) {
    out.size = read_be(head, 3, 3);
    return out;
  }
  out.flags = static_cast<std::uint16_t>(read_be(head, 8, 2));
  out.size = read_be(head, 4, 4);
  if (version == 4 && is_synchsafe(head, 4)) {
    const std::uint32_t safe = read_synchsafe(head, 4);
    if (safe != out.size && !prefer_plain(safe, out.size)) out.size = safe;
  }
  return out;
}

// Whether the bytes behind a frame (up to four; none at the end of the
// frames) can be what follows it: the end, padding or another frame.
bool can_follow_frame(Bytes next) {
  return next.empty() || next[0] == 0 || (next.size() == 4 && is_frame_id(next));
}

// Whether a frame of `size` bytes at `pos` ends where something can follow.
bool ends_on_frame(Bytes frames, std::size_t pos, std::uint64_t size) {
  std::uint64_t next = pos + kFrameHeaderSize + size;
  if (next > frames.size()) return false;
  return can_follow_frame(frames.subspan(next, std::min<std::size_t>(4, frames.size() - next)));
}

// Walks the frames. The walk ends at padding, at a frame header that is
// damaged (not a frame ID) and at a frame whose size runs past the tag:
// what follows cannot be located, and the frames before it are kept. A
// walk that the item cap ends before the frames do leaves the tag partial.
void walk_frames(std::uint8_t version, Bytes frames, bool all_unsynchronised,
                 FrameReader& reader) {
  const std::size_t header_size = version == 2 ? kFrameHeaderSize22 : kFrameHeaderSize;
  std::size_t pos = 0;
  while (frames.size() - pos >= header_size && !reader.full()) {
    auto head = frame_head(version, frames.subspan(pos, header_size),
                           [&](std::uint64_t safe, std::uint64_t plain) {
                             return !ends_on_frame(frames, pos, safe) &&
                                    ends_on_frame(frames, pos, plain);
                           });
    if (!head) break;
    std::size_t start = pos + header_size;
    if (head->size > frames.size() - start) break;
    Bytes stored = frames.subspan(start, static_cast<std::size_t>(head->size));
    pos = start + static_cast<std::size_t>(head->size);
    read_frame(version, head->id, head->flags, stored, all_unsynchronised, reader);
  }
  if (reader.full() && pos < frames.size() && frames[pos] != 0) reader.mark_partial();
}

// Some writers set the extended-header flag and write none: the frames
// begin right behind the header. A frame ID there (the size of a real
// extended header begins with a zero byte) is read as no extended header.
bool frames_begin_at_once(Bytes body) { return body.size() >= 4 && is_frame_id(body.first(4)); }

// The whole length of an extended header, from its first four bytes (a
// size, not a frame ID): in 2.3 a plain size that does not count those four
// bytes, in 2.4 a synchsafe size of the whole extended header.
std::expected<std::uint64_t, ParseError> extended_header_length(std::uint8_t version, Bytes size) {
  if (version == 3) return std::uint64_t{4} + read_be(size, 0, 4);
  if (!is_synchsafe(size, 0)) return std::unexpected(ParseError{"extended header size not synchsafe"});
  const std::uint32_t length = read_synchsafe(size, 0);
  if (length < 6) return std::unexpected(ParseError{"invalid extended header size"});
  return length;
}

// Where the frames start after an extended header, or why it cannot be read.
std::expected<std::size_t, ParseError> skip_extended_header(std::uint8_t version, Bytes body) {
  if (frames_begin_at_once(body)) return 0;
  if (body.size() < (version == 3 ? 4u : 6u)) {
    return std::unexpected(ParseError{"truncated extended header"});
  }
  auto length = extended_header_length(version, body.first(4));
  if (!length) return std::unexpected(length.error());
  if (*length > body.size()) return std::unexpected(ParseError{"extended header runs past the tag"});
  return static_cast<std::size_t>(*length);
}

}  // namespace

namespace detail {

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

}  // namespace detail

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
  reader.finish();
  return tag;
}

namespace {

// The frames of a tag above the allocation limit, one after the other: each
// read from the source on its own, so that no allocation passes the limit.
using Owned = std::vector<std::uint8_t>;

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Up to `count` bytes (at most the allocation limit) at the walk's
  // position, fewer at the end of the tag; the position moves past them.
  virtual std::expected<Owned, IoError> take(std::uint64_t count) = 0;
  // Moves the position `count` bytes on; false at the end of the tag.
  virtual std::expected<bool, IoError> pass(std::uint64_t count) = 0;
  // The size of the frame whose header was just taken, for 2.4: the
  // synchsafe reading unless only the plain one ends where another frame,
  // padding or the end can follow.
  virtual std::expected<bool, IoError> prefer_plain(std::uint64_t safe, std::uint64_t plain) = 0;
};

// A body stored as it is: positions are offsets of the source.
class StoredFrames final : public FrameSource {
 public:
  StoredFrames(ByteSource& source, std::uint64_t begin, std::uint64_t end)
      : source_(source), pos_(begin), end_(end) {}

  std::expected<Owned, IoError> take(std::uint64_t count) override {
    auto bytes = source_.read_at(pos_, std::min(count, end_ - pos_));
    if (bytes) pos_ += bytes->size();
    return bytes;
  }
  std::expected<bool, IoError> pass(std::uint64_t count) override {
    if (count > end_ - pos_) return false;
    pos_ += count;
    return true;
  }
  std::expected<bool, IoError> prefer_plain(std::uint64_t safe, std::uint64_t plain) override {
    auto safe_ends = can_follow_at(pos_ + safe);
    if (!safe_ends) return std::unexpected(safe_ends.error());
    if (*safe_ends) return false;
    return can_follow_at(pos_ + plain);
  }

 private:
  std::expected<bool, IoError> can_follow_at(std::uint64_t at) {
    if (at > end_) return false;
    const std::uint64_t want = std::min<std::uint64_t>(4, end_ - at);
    auto next = source_.read_at(at, want);
    if (!next) return std::unexpected(next.error());
    return next->size() == want && can_follow_frame(*next);
  }

  ByteSource& source_;
  std::uint64_t pos_;
  std::uint64_t end_;
};

// A body unsynchronised as a whole (2.2 and 2.3): read forward, every zero
// that follows a 0xFF dropped as it is read, so that positions count the
// bytes as they were before unsynchronisation.
class ResynchronisedFrames final : public FrameSource {
 public:
  ResynchronisedFrames(ByteSource& source, std::uint64_t begin, std::uint64_t end)
      : source_(source), pos_(begin), end_(end) {}

  std::expected<Owned, IoError> take(std::uint64_t count) override {
    Owned out;
    auto done = run(count, &out);
    if (!done) return std::unexpected(done.error());
    return out;
  }
  std::expected<bool, IoError> pass(std::uint64_t count) override {
    auto done = run(count, nullptr);
    if (!done) return std::unexpected(done.error());
    return *done == count;
  }
  // 2.2 and 2.3 sizes are plain numbers.
  std::expected<bool, IoError> prefer_plain(std::uint64_t, std::uint64_t) override { return false; }

 private:
  // Produces up to `count` resynchronised bytes into `out` (or drops them);
  // returns how many.
  std::expected<std::uint64_t, IoError> run(std::uint64_t count, Owned* out) {
    std::uint64_t made = 0;
    while (made < count) {
      if (chunk_at_ == chunk_.size()) {
        if (pos_ >= end_) break;
        auto next = source_.read_at(pos_, std::min<std::uint64_t>(kChunk, end_ - pos_));
        if (!next) return std::unexpected(next.error());
        if (next->empty()) {
          pos_ = end_;
          break;
        }
        pos_ += next->size();
        chunk_ = std::move(*next);
        chunk_at_ = 0;
      }
      const std::uint8_t byte = chunk_[chunk_at_++];
      if (after_ff_ && byte == 0) {
        after_ff_ = false;
        continue;
      }
      after_ff_ = byte == 0xFF;
      if (out != nullptr) out->push_back(byte);
      ++made;
    }
    return made;
  }

  static constexpr std::uint64_t kChunk = 1 << 16;
  ByteSource& source_;
  std::uint64_t pos_;
  std::uint64_t end_;
  Owned chunk_;
  std::size_t chunk_at_ = 0;
  bool after_ff_ = false;
};

// A tag above the allocation limit is not read into memory whole: its
// frames are read one at a time, so a file with two 10 MB pictures reads
// (and can be rewritten or cleared) like any other. Before 2.4 a tag-wide
// unsynchronisation hides where the frames are, so such a body is read
// forward and resynchronised as it goes. Frames above the limit cannot be
// kept: they are passed over and leave the tag partial.
std::expected<GenericTag, ParseError> read_large_tag(ByteSource& source, const Header& header,
                                                     std::uint64_t body_offset) {
  GenericTag tag(TagFormat::ID3v2);
  if (header.major == 2 && (header.flags & kTagCompression22) != 0) return tag;
  const bool unsynchronised = (header.flags & kTagUnsynchronisation) != 0;
  const std::uint64_t end = body_offset + header.size;
  StoredFrames stored(source, body_offset, end);
  ResynchronisedFrames resynchronised(source, body_offset, end);
  FrameSource& frames =
      unsynchronised && header.major < 4 ? static_cast<FrameSource&>(resynchronised) : stored;
  auto fail = [](const IoError&) { return ParseError{"cannot read the ID3v2 tag"}; };

  // Bytes taken for the extended header that turned out to begin the
  // first frame.
  Owned carried;
  if (header.major >= 3 && (header.flags & kTagExtendedHeader) != 0) {
    auto size = frames.take(4);
    if (!size) return std::unexpected(fail(size.error()));
    if (size->size() < 4) return std::unexpected(ParseError{"truncated extended header"});
    if (frames_begin_at_once(*size)) {
      carried = std::move(*size);
    } else {
      auto length = extended_header_length(header.major, *size);
      if (!length) return std::unexpected(length.error());
      auto passed = frames.pass(*length - 4);
      if (!passed) return std::unexpected(fail(passed.error()));
      if (!*passed) return std::unexpected(ParseError{"extended header runs past the tag"});
    }
  }

  const std::size_t header_size = header.major == 2 ? kFrameHeaderSize22 : kFrameHeaderSize;
  FrameReader reader(tag);
  // Every frame costs reads of its own: a bound on the frames walked keeps a
  // hostile tag of millions of empty frames from taking minutes.
  for (std::size_t walked = 0;; ++walked) {
    auto more = frames.take(header_size - carried.size());
    if (!more) return std::unexpected(fail(more.error()));
    Owned bytes = std::move(carried);
    bytes.insert(bytes.end(), more->begin(), more->end());
    if (bytes.size() != header_size) break;
    std::optional<IoError> failed;
    auto head = frame_head(header.major, bytes, [&](std::uint64_t safe, std::uint64_t plain) {
      auto plain_wins = frames.prefer_plain(safe, plain);
      if (!plain_wins) failed = plain_wins.error();
      return plain_wins.value_or(false);
    });
    if (failed) return std::unexpected(fail(*failed));
    if (!head) break;
    if (reader.full() || walked == item_limit()) {
      reader.mark_partial();
      break;
    }
    if (head->size > kAllocationLimit) {
      auto passed = frames.pass(head->size);
      if (!passed) return std::unexpected(fail(passed.error()));
      if (!*passed) break;
      reader.mark_partial();
      continue;
    }
    auto body = frames.take(head->size);
    if (!body) return std::unexpected(fail(body.error()));
    if (body->size() != head->size) break;
    // The ID points into `bytes`, which lives to the end of this pass.
    read_frame(header.major, head->id, head->flags, *body, unsynchronised, reader);
  }
  reader.finish();
  return tag;
}

}  // namespace

std::expected<GenericTag, ParseError> read_tag(ByteSource& source, const Header& header,
                                               std::uint64_t body_offset) {
  if (header.major < 2 || header.major > 4) {
    return std::unexpected(ParseError{"unknown ID3v2 version"});
  }
  if (header.size > kAllocationLimit) return read_large_tag(source, header, body_offset);
  auto body = source.read_at(body_offset, header.size);
  if (!body || body->size() != header.size) {
    return std::unexpected(ParseError{"cannot read the ID3v2 tag"});
  }
  return parse_tag(header, *body);
}

}  // namespace audio::id3v2
