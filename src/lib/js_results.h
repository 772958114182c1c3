// Results to JavaScript: tag objects, pictures, Buffers, null and undefined.
// Each conversion consumes its input and gives one value or a BindingError;
// none throws or leaves an exception of its own pending.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "api_records.h"
#include "binding_error.h"

namespace binding {

std::expected<napi_value, BindingError> api_audio_tags_to_js(napi_env env, ApiAudioTags tags);
std::expected<napi_value, BindingError> api_image_to_js(napi_env env, ApiImage image);
// External Buffer over the bytes; a copy when the host refuses external ones.
std::expected<napi_value, BindingError> buffer_to_js(napi_env env, std::vector<std::uint8_t> bytes);
std::expected<napi_value, BindingError> optional_buffer_to_js(
    napi_env env, std::optional<std::vector<std::uint8_t>> bytes);
std::expected<napi_value, BindingError> undefined_value(napi_env env);
std::expected<napi_value, BindingError> string_to_js(napi_env env, const std::string& text);

}  // namespace binding
