// Arguments from JavaScript: the path text, and the tag record with its
// positions and pictures. Keys are read once each, in the record's field
// order, by ordinary property reads; the first failure stops the conversion,
// releases what was converted and carries the path of the field.
#pragma once

#include <node_api.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_records.h"
#include "binding_error.h"

namespace binding {

std::expected<std::string, BindingError> string_from_js(napi_env env, napi_value value);
// Reads a JavaScript string of `length` UTF-8 bytes (as Node-API counts
// them) into `text`: the bytes that Node-API writes, unpaired surrogates as
// U+FFFD.
napi_status read_utf8(napi_env env, napi_value value, std::size_t length, std::string& text);
std::expected<ApiAudioTags, BindingError> api_audio_tags_from_js(napi_env env, napi_value value);

std::expected<std::pair<bool, napi_value>, BindingError> get_field(napi_env env, napi_value object,
                                                                   const char* key);
std::expected<std::optional<std::uint32_t>, BindingError> get_u32_field(napi_env env,
                                                                        napi_value object,
                                                                        const char* key);
std::expected<std::optional<std::vector<std::string>>, BindingError> get_strings_field(
    napi_env env, napi_value object, const char* key);
std::expected<std::uint32_t, BindingError> array_length_of(napi_env env, napi_value value);
std::expected<std::optional<ApiPosition>, BindingError> get_position_field(napi_env env,
                                                                           napi_value object,
                                                                           const char* key);
std::expected<ApiImage, BindingError> api_image_from_js(napi_env env, napi_value value);
std::expected<std::optional<ApiImage>, BindingError> get_image_field(napi_env env,
                                                                     napi_value object);
std::expected<std::optional<std::vector<ApiImage>>, BindingError> get_images_field(
    napi_env env, napi_value object);

}  // namespace binding
