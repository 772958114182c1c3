// A tag's entries as "key=text" lines, so that tests compare order, keys
// and values at once: generic keys by name, free keys as "free:NAME", and
// values that are not text as "<bytes>".
#pragma once

#include <string>
#include <vector>

#include "audio/generic_tag.h"

namespace tag_listing {

inline std::string key_name(const audio::TagKey& key) {
  static constexpr const char* kNames[] = {
      "Title", "Artist", "Artists", "Album", "AlbumArtists", "Year", "Date",
      "Genre", "TrackNo", "TrackOf", "DiscNo", "DiscOf", "Comment",
  };
  return key.is_generic() ? kNames[static_cast<int>(std::get<audio::GenericKey>(key.value))]
                          : "free:" + *key.free_name();
}

inline std::vector<std::string> listing(const audio::GenericTag& tag) {
  std::vector<std::string> out;
  for (const audio::TagEntry& e : tag.entries) {
    out.push_back(key_name(e.key) + "=" + (e.text() ? *e.text() : std::string("<bytes>")));
  }
  return out;
}

}  // namespace tag_listing
