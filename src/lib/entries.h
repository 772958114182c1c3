// The ten call entries: the native callbacks behind the exported functions.
// Each runs on the calling environment's JavaScript thread: it converts its
// arguments, makes the call's promise, launches the operation on the shared
// worker pool together with the task that watches it for a fault, and
// returns the promise. A failure before the launch is thrown at once, and
// then no promise exists.
#pragma once

#include <node_api.h>

namespace binding {

napi_value read_tags_entry(napi_env env, napi_callback_info info);
napi_value read_tags_from_buffer_entry(napi_env env, napi_callback_info info);
napi_value write_tags_entry(napi_env env, napi_callback_info info);
napi_value write_tags_to_buffer_entry(napi_env env, napi_callback_info info);
napi_value clear_tags_entry(napi_env env, napi_callback_info info);
napi_value clear_tags_to_buffer_entry(napi_env env, napi_callback_info info);
napi_value read_cover_image_from_buffer_entry(napi_env env, napi_callback_info info);
napi_value write_cover_image_to_buffer_entry(napi_env env, napi_callback_info info);
napi_value read_cover_image_from_file_entry(napi_env env, napi_callback_info info);
napi_value write_cover_image_to_file_entry(napi_env env, napi_callback_info info);

}  // namespace binding
