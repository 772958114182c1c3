// Results to JavaScript: tag objects, pictures, Buffers, null and undefined.
// Each conversion consumes its input and gives one value or a BindingError;
// none throws or leaves an exception of its own pending.
//
// What can be done before the JavaScript thread is done on the worker that
// made the result: texts are checked and kept in the form their strings
// take (JsText), byte results sit in the block that their Buffer will own.
// Here only the values are made.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "api_records.h"
#include "binding_error.h"

namespace binding {

// Takes the record's texts and bytes as it converts them; the emptied record
// stays with its owner, which frees it off this thread.
std::expected<napi_value, BindingError> api_audio_tags_to_js(napi_env env, ReadyTags& tags);
std::expected<napi_value, BindingError> api_image_to_js(napi_env env, ReadyImage& image);
// External Buffer over the block; a copy when the host refuses external ones.
std::expected<napi_value, BindingError> buffer_to_js(napi_env env, OwnedBytes bytes);
std::expected<napi_value, BindingError> optional_buffer_to_js(napi_env env,
                                                              std::optional<OwnedBytes> bytes);
std::expected<napi_value, BindingError> undefined_value(napi_env env);
std::expected<napi_value, BindingError> string_to_js(napi_env env, std::string_view text);
std::expected<napi_value, BindingError> string_to_js(napi_env env, const JsText& text);

}  // namespace binding
