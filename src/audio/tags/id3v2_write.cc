// Writing a GenericTag as an ID3v2.4 tag: entries gathered into frames,
// pictures as APIC frames, opaque items converted to the 2.4 layout, the
// header and padding, and the leading-tag writer that puts the tag in front
// of a file's content.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "../text_encoding.h"
#include "id3v2.h"
#include "id3v2_frames.h"

namespace audio::id3v2 {

using namespace detail;

namespace {

std::string_view mime_for_writing(const std::optional<PictureMime>& mime) {
  // A picture without a media type gets an empty MIME text: readers take
  // it for "image/" with the type left open, and it reads back as none.
  return mime ? picture_mime_text(*mime) : std::string_view();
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
        if (!s.number && !parse_entry_number(*s.total)) {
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
    put_synchsafe32(f.head, decompressed);
  }
  return f;
}

}  // namespace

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
  put_synchsafe32(out, static_cast<std::uint32_t>(size));
  for (const FrameOut& f : frames) {
    put_text(out, f.id);
    put_synchsafe32(out, static_cast<std::uint32_t>(f.body_size()));
    put_be16(out, f.flags);
    out.insert(out.end(), f.head.begin(), f.head.end());
    out.insert(out.end(), f.tail.begin(), f.tail.end());
  }
  out.resize(out.size() + settings.preferred_padding, 0);
  return out;
}

}  // namespace audio::id3v2
