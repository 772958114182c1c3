// Registration: the exports that the load-time initialisers declare, in
// their fixed order, and napi_register_module_v1, which Node.js calls once
// for every environment that loads the module (the main thread's and each
// worker thread's). Also the exit handler that shuts the shared pool down.
#include <node_api.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding_error.h"
#include "buffer_handle.h"
#include "entries.h"
#include "js_results.h"
#include "runtime.h"

namespace binding {
namespace {

using Created = std::expected<napi_value, BindingError>;
using Creator = std::function<Created(napi_env env)>;

struct PendingExport {
  std::string_view name;  // with its terminating NUL, which the length counts
  Creator create;
};

struct PendingExports {
  std::shared_mutex lock;
  std::vector<PendingExport> entries;
};

PendingExports& pending_exports() {
  // Made on first use, so that it exists before the first initialiser runs.
  static PendingExports* exports = new PendingExports;
  return *exports;
}

void add_pending_export(const char* name, std::size_t length_with_nul, Creator create) {
  PendingExports& pending = pending_exports();
  std::unique_lock lock(pending.lock);
  pending.entries.push_back(
      PendingExport{std::string_view(name, length_with_nul), std::move(create)});
}

// Raised by every registration, lowered by the exit handler.
std::atomic<std::uint64_t> environment_count{0};
// Set at the end of every registration; once set it stays set.
std::atomic<bool> first_registration_done{false};

// ----- The exported values -----

Created make_audio_image_type_object(napi_env env) {
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(status, "Failed to create napi object"));
  }
  for (std::string_view member : tags::kImageTypeNames) {
    const std::string name(member);  // NUL-terminated for the property name
    auto value = string_to_js(env, name);
    if (!value) return std::unexpected(std::move(value.error()));
    status = napi_set_named_property(env, object, name.c_str(), *value);
    if (status != napi_ok) {
      static constexpr char kReason[] = "Failed to defined enum `AudioImageType\0`";
      return std::unexpected(
          BindingError::from_status(status, std::string(kReason, sizeof kReason - 1)));
    }
  }
  return object;
}

// ----- Exit -----

void shutdown_runtime_at_exit() {
  // Only when a single environment ever registered: with worker threads
  // about, their own exit may still be using the pool.
  if (environment_count.fetch_sub(1) == 1) shutdown_shared_runtime();
}

// ----- Load-time initialisers, in export order; the exit handler last -----

template <std::size_t N>
bool declare_export(const char (&name)[N], Creator create) {
  add_pending_export(name, N, std::move(create));
  return true;
}

// The ten functions differ only in their name, their entry and the native
// name in their failure.
template <napi_callback Entry, std::size_t N>
Created make_function(napi_env env, const char (&name)[N], const char* failure) {
  napi_value function = nullptr;
  napi_status status = napi_create_function(env, name, N - 1, Entry, nullptr, &function);
  if (status != napi_ok) return std::unexpected(BindingError::from_status(status, failure));
  return function;
}

Created make_read_tags_function(napi_env env) {
  return make_function<read_tags_entry>(env, "readTags", "Failed to register function `read_tags`");
}
Created make_read_tags_from_buffer_function(napi_env env) {
  return make_function<read_tags_from_buffer_entry>(
      env, "readTagsFromBuffer", "Failed to register function `read_tags_from_buffer`");
}
Created make_write_tags_function(napi_env env) {
  return make_function<write_tags_entry>(env, "writeTags",
                                         "Failed to register function `write_tags`");
}
Created make_write_tags_to_buffer_function(napi_env env) {
  return make_function<write_tags_to_buffer_entry>(
      env, "writeTagsToBuffer", "Failed to register function `write_tags_to_buffer`");
}
Created make_clear_tags_function(napi_env env) {
  return make_function<clear_tags_entry>(env, "clearTags",
                                         "Failed to register function `clear_tags`");
}
Created make_clear_tags_to_buffer_function(napi_env env) {
  return make_function<clear_tags_to_buffer_entry>(
      env, "clearTagsToBuffer", "Failed to register function `clear_tags_to_buffer`");
}
Created make_read_cover_image_from_buffer_function(napi_env env) {
  return make_function<read_cover_image_from_buffer_entry>(
      env, "readCoverImageFromBuffer",
      "Failed to register function `read_cover_image_from_buffer`");
}
Created make_write_cover_image_to_buffer_function(napi_env env) {
  return make_function<write_cover_image_to_buffer_entry>(
      env, "writeCoverImageToBuffer", "Failed to register function `write_cover_image_to_buffer`");
}
Created make_read_cover_image_from_file_function(napi_env env) {
  return make_function<read_cover_image_from_file_entry>(
      env, "readCoverImageFromFile", "Failed to register function `read_cover_image_from_file`");
}
Created make_write_cover_image_to_file_function(napi_env env) {
  return make_function<write_cover_image_to_file_entry>(
      env, "writeCoverImageToFile", "Failed to register function `write_cover_image_to_file`");
}

const bool declare_audio_image_type_export =
    declare_export("AudioImageType", make_audio_image_type_object);
const bool declare_read_tags_export = declare_export("readTags", make_read_tags_function);
const bool declare_read_tags_from_buffer_export =
    declare_export("readTagsFromBuffer", make_read_tags_from_buffer_function);
const bool declare_write_tags_export = declare_export("writeTags", make_write_tags_function);
const bool declare_write_tags_to_buffer_export =
    declare_export("writeTagsToBuffer", make_write_tags_to_buffer_function);
const bool declare_clear_tags_export = declare_export("clearTags", make_clear_tags_function);
const bool declare_clear_tags_to_buffer_export =
    declare_export("clearTagsToBuffer", make_clear_tags_to_buffer_function);
const bool declare_read_cover_image_from_buffer_export =
    declare_export("readCoverImageFromBuffer", make_read_cover_image_from_buffer_function);
const bool declare_write_cover_image_to_buffer_export =
    declare_export("writeCoverImageToBuffer", make_write_cover_image_to_buffer_function);
const bool declare_read_cover_image_from_file_export =
    declare_export("readCoverImageFromFile", make_read_cover_image_from_file_function);
const bool declare_write_cover_image_to_file_export =
    declare_export("writeCoverImageToFile", make_write_cover_image_to_file_function);
const bool register_exit_handler = [] {
  if (std::atexit(shutdown_runtime_at_exit) != 0) std::abort();
  return true;
}();

// ----- Registration -----

void set_exports(napi_env env, napi_value exports) {
  PendingExports& pending = pending_exports();
  std::unique_lock lock(pending.lock);
  for (const PendingExport& entry : pending.entries) {
    auto value = entry.create(env);
    if (value) {
      // The name's NUL ends the C string here and sits inside the
      // backticks of the failure text.
      napi_status status = napi_set_named_property(env, exports, entry.name.data(), *value);
      if (status == napi_ok) continue;
      std::string reason = "Failed to register export `";
      reason += entry.name;
      reason += '`';
      value = std::unexpected(BindingError::from_status(status, std::move(reason)));
    }
    throw_binding_error(env, std::move(value.error()));
  }
}

napi_value register_module(napi_env env, napi_value exports) {
  if (environment_count.fetch_add(1) != 0) {
    // Nothing proceeds before the first registration of the process has
    // finished, the shared pool included.
    while (!first_registration_done.load()) processor_pause();
  }
  set_exports(env, exports);
  create_buffer_release_queue(env);
  mark_javascript_thread(env);
  create_shared_runtime();
  first_registration_done.store(true);
  return exports;
}

}  // namespace
}  // namespace binding

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  return binding::register_module(env, exports);
}
