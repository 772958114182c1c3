// MP4 files made in code, for the native tests of damaged and edge layouts
// that no tool writes: atoms, data atoms and a small file with one track
// whose chunk offsets point into its "mdat".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "audio/bytes.h"

namespace mp4_builder {

using audio::Bytes;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes be32(std::uint32_t v) {
  Bytes out;
  audio::put_be32(out, v);
  return out;
}

inline Bytes atom(std::string_view type, const Bytes& body) {
  return cat({be32(static_cast<std::uint32_t>(body.size() + 8)), text(type), body});
}

inline Bytes atom64(std::string_view type, const Bytes& body) {
  Bytes out = cat({be32(1), text(type)});
  audio::put_be64(out, body.size() + 16);
  return cat({out, body});
}

inline Bytes data(std::uint32_t type, const Bytes& value) {
  return atom("data", cat({be32(type), be32(0), value}));
}

inline Bytes full(std::string_view type, const Bytes& body) { return atom(type, cat({be32(0), body})); }

inline Bytes freeform(std::string_view mean, std::string_view name, const Bytes& datas) {
  return atom("----", cat({full("mean", text(mean)), full("name", text(name)), datas}));
}

inline Bytes hdlr_mdir() {
  return full("hdlr", cat({be32(0), text("mdirappl"), Bytes(9, 0)}));
}

// moov/udta/meta(ISO)/{hdlr, ilst of `items`}.
inline Bytes udta_with_items(const Bytes& items) {
  return atom("udta", full("meta", cat({hdlr_mdir(), atom("ilst", items)})));
}

inline Bytes stco(const std::vector<std::uint64_t>& offsets, bool wide = false) {
  Bytes body = cat({be32(0), be32(static_cast<std::uint32_t>(offsets.size()))});
  for (std::uint64_t o : offsets) {
    if (wide) {
      audio::put_be64(body, o);
    } else {
      audio::put_be32(body, static_cast<std::uint32_t>(o));
    }
  }
  return atom(wide ? "co64" : "stco", body);
}

inline Bytes trak(const Bytes& table) {
  return atom("trak", atom("mdia", atom("minf", atom("stbl", table))));
}

inline Bytes ftyp() { return atom("ftyp", cat({text("M4A "), be32(0), text("M4A isom")})); }

struct File {
  Bytes bytes;
  std::vector<std::uint64_t> chunk_at;  // where each chunk starts
};

// ftyp, then moov (a track whose chunk table points at `chunks` inside the
// mdat, then `moov_tail`: udta and the like) and mdat in either order.
// `base` is added to every chunk offset, for tables near the 32-bit limit.
inline File file(const Bytes& moov_tail, bool moov_first, bool wide = false,
                 const std::vector<Bytes>& chunks = {text("chunk-one-bytes!"), text("chunk-two-bytes!")}) {
  Bytes payload;
  std::vector<std::uint64_t> inside;
  for (const Bytes& c : chunks) {
    inside.push_back(payload.size());
    payload.insert(payload.end(), c.begin(), c.end());
  }
  const Bytes head = ftyp();
  const Bytes mdat = atom("mdat", payload);
  auto moov_for = [&](std::uint64_t mdat_at) {
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t i : inside) offsets.push_back(mdat_at + 8 + i);
    return atom("moov", cat({trak(stco(offsets, wide)), moov_tail}));
  };
  const std::uint64_t moov_size = moov_for(0).size();
  const std::uint64_t mdat_at = moov_first ? head.size() + moov_size : head.size();
  const Bytes moov = moov_for(mdat_at);
  File out;
  out.bytes = moov_first ? cat({head, moov, mdat}) : cat({head, mdat, moov});
  for (std::uint64_t i : inside) out.chunk_at.push_back(mdat_at + 8 + i);
  return out;
}

}  // namespace mp4_builder
