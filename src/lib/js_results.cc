// Conversion of operation results into JavaScript values, on the calling
// environment's JavaScript thread. The first failing step ends a conversion;
// whatever was not yet handed to JavaScript is dropped with its owner, and a
// partly filled object is left to the garbage collector.
#include "js_results.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime.h"

namespace binding {
namespace {

using Done = std::expected<void, BindingError>;

std::expected<napi_value, BindingError> create_js_object(napi_env env) {
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(status, "Failed to create napi Object"));
  }
  return object;
}

// The length is set up front and the slots stay empty until set_element fills them, so
// set_list_field must fill every index before the array is published.
std::expected<napi_value, BindingError> create_js_array(napi_env env, std::size_t length) {
  napi_value array = nullptr;
  napi_status status = napi_create_array_with_length(env, length, &array);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(status, "Failed to create napi Array"));
  }
  return array;
}

std::expected<napi_value, BindingError> string_failure(napi_status status) {
  return std::unexpected(
      BindingError::from_status(status, "Failed to create napi string from text"));
}

// Node-API takes a 32-bit index, hence the cast; the failure text is built from the uncast index,
// so a failure at the fourth element names `3`.
Done set_element(napi_env env, napi_value array, std::size_t index, napi_value value) {
  napi_status status = napi_set_element(env, array, static_cast<std::uint32_t>(index), value);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(
        status, "Failed to set element with index `" + std::to_string(index) + "`"));
  }
  return {};
}

// The key is turned into a JavaScript string by pointer and length, so a view without a
// terminating NUL works. Making the key and setting the property fail with different texts, both
// naming the field.
Done set_field(napi_env env, napi_value target, std::string_view key, napi_value value) {
  napi_value key_value = nullptr;
  napi_status status = napi_create_string_utf8(env, key.data(), key.size(), &key_value);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(
        status, "Failed to create property key with `" + std::string(key) + "`"));
  }
  status = napi_set_property(env, target, key_value, value);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(
        status, "Failed to set property with field `" + std::string(key) + "`"));
  }
  return {};
}

// The native text goes as soon as its string exists, so that a record's
// texts are not held twice while it is being converted.
std::expected<napi_value, BindingError> take_string(napi_env env, JsText& text) {
  auto value = string_to_js(env, text);
  text = JsText();
  return value;
}

Done set_string_field(napi_env env, napi_value target, std::string_view key, JsText& text) {
  auto value = take_string(env, text);
  if (!value) return std::unexpected(std::move(value.error()));
  return set_field(env, target, key, *value);
}

// A failure to make the number does not name the field; only the failures from set_field do.
Done set_u32_field(napi_env env, napi_value target, std::string_view key, std::uint32_t number) {
  napi_value value = nullptr;
  napi_status status = napi_create_uint32(env, number, &value);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(
        status, "Failed to create napi number from unsigned 32-bit value"));
  }
  return set_field(env, target, key, value);
}

// An Array of the list's length, filled by index in list order, then set
// under the key. An element's failure is returned as it is, without its
// index.
template <typename T, typename Convert>
Done set_list_field(napi_env env, napi_value target, std::string_view key, std::vector<T>& list,
                    Convert convert) {
  auto array = create_js_array(env, list.size());
  if (!array) return std::unexpected(std::move(array.error()));
  for (std::size_t index = 0; index < list.size(); ++index) {
    auto value = convert(list[index]);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto set = set_element(env, *array, index, *value); !set) return set;
  }
  return set_field(env, target, key, *array);
}

Done set_strings_field(napi_env env, napi_value target, std::string_view key,
                       std::vector<JsText>& texts) {
  return set_list_field(env, target, key, texts,
                        [env](JsText& text) { return take_string(env, text); });
}

// An absent number leaves its property out instead of setting null or undefined: number 3 without
// a total gives { no: 3 }, and a position with neither gives an empty object under the key.
Done set_position_field(napi_env env, napi_value target, std::string_view key,
                        const ApiPosition& position) {
  auto object = create_js_object(env);
  if (!object) return std::unexpected(std::move(object.error()));
  if (position.no) {
    if (auto set = set_u32_field(env, *object, "no", *position.no); !set) return set;
  }
  if (position.of) {
    if (auto set = set_u32_field(env, *object, "of", *position.of); !set) return set;
  }
  return set_field(env, target, key, *object);
}

}  // namespace

std::expected<napi_value, BindingError> api_image_to_js(napi_env env, ReadyImage& image) {
  auto object = create_js_object(env);
  if (!object) return object;
  napi_value target = *object;

  auto data = buffer_to_js(env, image.data.take_owned());
  if (!data) return data;
  if (auto set = set_field(env, target, "data", *data); !set) {
    return std::unexpected(std::move(set.error()));
  }

  // The member names are ASCII.
  const std::string_view type_name = tags::image_type_name(image.pic_type);
  napi_value pic_type = nullptr;
  napi_status status =
      napi_create_string_latin1(env, type_name.data(), type_name.size(), &pic_type);
  if (status != napi_ok) return string_failure(status);
  if (auto set = set_field(env, target, "picType", pic_type); !set) {
    return std::unexpected(std::move(set.error()));
  }

  if (image.mime_type) {
    if (auto set = set_string_field(env, target, "mimeType", *image.mime_type); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (image.description) {
    if (auto set = set_string_field(env, target, "description", *image.description); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return target;
}

namespace {

Done set_image_field(napi_env env, napi_value target, ReadyImage& image) {
  auto object = api_image_to_js(env, image);
  if (!object) return std::unexpected(std::move(object.error()));
  return set_field(env, target, "image", *object);
}

Done set_images_field(napi_env env, napi_value target, std::vector<ReadyImage>& images) {
  return set_list_field(env, target, "allImages", images,
                        [env](ReadyImage& image) { return api_image_to_js(env, image); });
}

// A collected external Buffer gives its block back on the JavaScript
// thread, in batches, as the collector finds them. Handing a block of many
// kilobytes back to the C library (merging it, trimming a heap) is work that
// thread need not do.
void free_external_bytes(napi_env, void*, void* hint) {
  auto* block = static_cast<ByteBlock*>(hint);
  discard_on_worker(block, block->bytes.capacity());
}

// Shared by the three ways buffer_to_js can make a Buffer, so their failures read the same and
// differ only in status.
BindingError buffer_failure(napi_status status) {
  return BindingError::from_status(status, "Failed to create napi buffer");
}

}  // namespace

std::expected<napi_value, BindingError> string_to_js(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &value);
  if (status != napi_ok) return string_failure(status);
  return value;
}

std::expected<napi_value, BindingError> string_to_js(napi_env env, const JsText& text) {
  napi_value value = nullptr;
  napi_status status = napi_ok;
  switch (text.form()) {
    case JsText::Form::OneByte:
      status = napi_create_string_latin1(env, text.bytes().data(), text.bytes().size(), &value);
      break;
    case JsText::Form::TwoByte:
      status = napi_create_string_utf16(env, text.units().data(), text.units().size(), &value);
      break;
    case JsText::Form::Utf8:
      return string_to_js(env, text.bytes());
  }
  if (status != napi_ok) return string_failure(status);
  return value;
}

std::expected<napi_value, BindingError> api_audio_tags_to_js(napi_env env, ReadyTags& tags) {
  auto object = create_js_object(env);
  if (!object) return object;
  napi_value target = *object;

  Done done;
  if (done && tags.title) done = set_string_field(env, target, "title", *tags.title);
  if (done && tags.artists) {
    done = set_strings_field(env, target, "artists", *tags.artists);
  }
  if (done && tags.album) done = set_string_field(env, target, "album", *tags.album);
  if (done && tags.year) done = set_u32_field(env, target, "year", *tags.year);
  if (done && tags.genre) done = set_string_field(env, target, "genre", *tags.genre);
  if (done && tags.track) done = set_position_field(env, target, "track", *tags.track);
  if (done && tags.album_artists) {
    done = set_strings_field(env, target, "albumArtists", *tags.album_artists);
  }
  if (done && tags.comment) {
    done = set_string_field(env, target, "comment", *tags.comment);
  }
  if (done && tags.disc) done = set_position_field(env, target, "disc", *tags.disc);
  if (done && tags.image) done = set_image_field(env, target, *tags.image);
  if (done && tags.all_images) done = set_images_field(env, target, *tags.all_images);
  if (!done) return std::unexpected(std::move(done.error()));
  return target;
}

std::expected<napi_value, BindingError> buffer_to_js(napi_env env, OwnedBytes bytes) {
  napi_value buffer = nullptr;
  if (!bytes || bytes->bytes.empty()) {
    napi_status status = napi_create_buffer(env, 0, nullptr, &buffer);
    if (status != napi_ok) return std::unexpected(buffer_failure(status));
    return buffer;
  }

  const std::size_t length = bytes->bytes.size();
  void* data = bytes->bytes.data();
  napi_status status =
      napi_create_external_buffer(env, length, data, free_external_bytes, bytes.get(), &buffer);
  if (status == napi_ok) {
    bytes.release();  // the Buffer's finalizer frees it
    return buffer;
  }
  if (status == napi_no_external_buffers_allowed) {
    // Hosts that keep JavaScript memory in a sandbox refuse outside memory
    // up front, before taking the block; the bytes are copied instead.
    status = napi_create_buffer_copy(env, length, data, nullptr, &buffer);
    if (status != napi_ok) return std::unexpected(buffer_failure(status));
    return buffer;
  }
  if (status == napi_generic_failure) {
    // Node.js failed while making the Buffer itself, after the block was
    // given to it; it runs the finalizer on that road, so the block is
    // no longer ours to free.
    bytes.release();
  }
  return std::unexpected(buffer_failure(status));
}

std::expected<napi_value, BindingError> optional_buffer_to_js(napi_env env,
                                                              std::optional<OwnedBytes> bytes) {
  if (bytes) return buffer_to_js(env, std::move(*bytes));
  napi_value null = nullptr;
  napi_status status = napi_get_null(env, &null);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(status, "Failed to create napi null value"));
  }
  return null;
}

std::expected<napi_value, BindingError> undefined_value(napi_env env) {
  napi_value undefined = nullptr;
  napi_status status = napi_get_undefined(env, &undefined);
  if (status != napi_ok) {
    return std::unexpected(
        BindingError::from_status(status, "Failed to create napi undefined value"));
  }
  return undefined;
}

}  // namespace binding
