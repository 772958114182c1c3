// Conversions between the tag record and the engine's generic tag: the
// reading direction (audio_tags_from_tag) and the writing direction
// (apply_audio_tags), with the helpers that both share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../audio/generic_tag.h"
#include "audio_tags.h"

namespace tags {

// ----- Reading direction -----

// The record of a tag; never fails. Fields that do not fit are absent; the
// two artist lists are empty lists when the tag names no such artists.
AudioTags audio_tags_from_tag(const audio::GenericTag& tag);
// The same of a tag that is not needed afterwards: the pictures' bytes are
// moved into the record, not copied (`image` is still a copy of its own).
AudioTags audio_tags_from_tag(audio::GenericTag&& tag);
// The bytes of the picture that the record's `image` would hold (the first
// front cover), moved out of the tag; none without a front cover.
std::optional<std::vector<std::uint8_t>> take_front_cover(audio::GenericTag& tag);

// The texts of every entry of `key`, split at commas and trimmed of Unicode
// white space; a non-text entry counts as the empty text.
std::vector<std::string> split_values(const audio::GenericTag& tag, audio::GenericKey key);
// The first entry of `key`, when it is text; never a later one.
std::optional<std::string> first_text_entry(const audio::GenericTag& tag, audio::GenericKey key);
// The first entry of `key` as an unsigned 32-bit decimal ("+7", "007").
std::optional<std::uint32_t> entry_as_number(const audio::GenericTag& tag, audio::GenericKey key);
// The year: four digits at the start (after white space) of the first
// YearKey entry, or of the first DateKey entry when there is no YearKey one.
std::optional<std::uint32_t> tag_year(const audio::GenericTag& tag);
ApiAudioImageType image_type_from_role(audio::PictureRole role);
std::optional<std::string> mime_text(const std::optional<audio::PictureMime>& mime);
// Stable: every CoverFront image first, then the others, each in its order.
void sort_cover_front_first(std::vector<Image>& images);

// ----- Writing direction -----

// Applies the present fields of `record` to `tag`; absent fields leave what
// they would have touched alone.
void apply_audio_tags(const AudioTags& record, audio::GenericTag& tag);
// "a, b, c"; called with at least one item.
std::string join_values(const std::vector<std::string>& values);
audio::PictureRole role_from_image_type(ApiAudioImageType type);
audio::PictureMime parse_picture_mime(const std::string& text);

}  // namespace tags
