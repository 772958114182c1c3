// The tag record that the operations read, change and return: AudioTags,
// with its pictures (Image) and positions (Position). Every field may be
// absent; the record owns all its texts and bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tags {

// The picture kinds, in the order that JavaScript sees them.
enum class ApiAudioImageType : std::uint8_t {
  Icon, OtherIcon, CoverFront, CoverBack, Leaflet, Media, LeadArtist, Artist,
  Conductor, Band, Composer, Lyricist, RecordingLocation, DuringRecording,
  DuringPerformance, ScreenCapture, BrightFish, Illustration, BandLogo,
  PublisherLogo, Other,
};

inline constexpr std::array<std::string_view, 21> kImageTypeNames = {
    "Icon", "OtherIcon", "CoverFront", "CoverBack", "Leaflet", "Media", "LeadArtist",
    "Artist", "Conductor", "Band", "Composer", "Lyricist", "RecordingLocation",
    "DuringRecording", "DuringPerformance", "ScreenCapture", "BrightFish",
    "Illustration", "BandLogo", "PublisherLogo", "Other",
};

inline std::string_view image_type_name(ApiAudioImageType type) {
  return kImageTypeNames[static_cast<std::size_t>(type)];
}

struct Position {
  std::optional<std::uint32_t> no;
  std::optional<std::uint32_t> of;
  bool operator==(const Position&) const = default;
};

struct Image {
  std::vector<std::uint8_t> data;
  ApiAudioImageType pic_type = ApiAudioImageType::Other;
  std::optional<std::string> mime_type;
  std::optional<std::string> description;
  bool operator==(const Image&) const = default;
};

struct AudioTags {
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> artists;
  std::optional<std::string> album;
  std::optional<std::uint32_t> year;
  std::optional<std::string> genre;
  std::optional<Position> track;
  std::optional<std::vector<std::string>> album_artists;
  std::optional<std::string> comment;
  std::optional<Position> disc;
  std::optional<Image> image;
  std::optional<std::vector<Image>> all_images;
  bool operator==(const AudioTags&) const = default;
};

}  // namespace tags
