// Conversion of operation results into JavaScript values, on the calling
// environment's JavaScript thread. The first failing step ends a conversion;
// whatever was not yet handed to JavaScript is dropped with its owner, and a
// partly filled object is left to the garbage collector.
#include "js_results.h"

#include <memory>
#include <string_view>
#include <utility>

namespace binding {
namespace {

using Done = std::expected<void, BindingError>;

// Frees a text's storage now rather than when its record goes, so a
// record's texts are not held twice while it is being converted.
void release(std::string& text) { std::string().swap(text); }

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

// The text is emptied whether or not the conversion worked, which is sound because Node-API has
// copied the characters by then. Callers must not read the text afterwards.
Done set_string_field(napi_env env, napi_value target, std::string_view key, std::string& text) {
  auto value = string_to_js(env, text);
  release(text);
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
  // The list is taken by non-const reference because the converters empty or move out its
  // elements; the list keeps its length, so the loop bound stays valid.
  auto array = create_js_array(env, list.size());
  if (!array) return std::unexpected(std::move(array.error()));
  for (std::size_t index = 0; index < list.size(); ++index) {
    auto value = convert(env, list[index]);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto set = set_element(env, *array, index, *value); !set) return set;
  }
  // The array is attached only once it is full, so a failed element leaves no half-filled list on
  // the target. An empty list still gives an empty Array, unlike an absent one, for which the
  // caller sets no field.
  return set_field(env, target, key, *array);
}

// Each text is freed right after its own conversion, so at most one element is held twice at a
// time. After two artists are converted, the vector still has two elements, both empty.
Done set_strings_field(napi_env env, napi_value target, std::string_view key,
                       std::vector<std::string>& texts) {
  return set_list_field(env, target, key, texts, [](napi_env env, std::string& text) {
    auto value = string_to_js(env, text);
    release(text);
    return value;
  });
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

// The picture is moved into the conversion, so its bytes can go to the Buffer without a copy; the
// record's image must not be used after this.
Done set_image_field(napi_env env, napi_value target, ApiImage& image) {
  auto object = api_image_to_js(env, std::move(image));
  if (!object) return std::unexpected(std::move(object.error()));
  return set_field(env, target, "image", *object);
}

// Each picture is moved out of the list as its turn comes. If one fails, the later ones are still
// in the list and are freed with the record.
Done set_images_field(napi_env env, napi_value target, std::vector<ApiImage>& images) {
  return set_list_field(env, target, "allImages", images, [](napi_env env, ApiImage& image) {
    return api_image_to_js(env, std::move(image));
  });
}

// Finalizer of the external Buffer. The hint is the heap-allocated vector made in buffer_to_js,
// and the data pointer is ignored because it points into that vector's storage, which goes with
// it.
void free_external_bytes(napi_env, void*, void* hint) {
  delete static_cast<std::vector<std::uint8_t>*>(hint);
}

std::expected<napi_value, BindingError> text_to_js(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &value);
  if (status != napi_ok) {
    return std::unexpected(
        BindingError::from_status(status, "Failed to create napi string from text"));
  }
  return value;
}

// Shared by the three ways buffer_to_js can make a Buffer, so their failures read the same and
// differ only in status.
BindingError buffer_failure(napi_status status) {
  return BindingError::from_status(status, "Failed to create napi buffer");
}

}  // namespace

std::expected<napi_value, BindingError> string_to_js(napi_env env, const std::string& text) {
  return text_to_js(env, text);
}

std::expected<napi_value, BindingError> api_audio_tags_to_js(napi_env env, ApiAudioTags tags) {
  auto object = create_js_object(env);
  if (!object) return object;
  napi_value target = *object;

  // A default-made Done means success. Each step runs only while done still holds success, so the
  // first failure skips the rest and reaches the return below unchanged. The order of the steps is
  // also the order in which the properties are added to the object.
  Done done;
  if (done && tags.title) done = set_string_field(env, target, "title", *tags.title);
  if (done && tags.artists) done = set_strings_field(env, target, "artists", *tags.artists);
  if (done && tags.album) done = set_string_field(env, target, "album", *tags.album);
  if (done && tags.year) done = set_u32_field(env, target, "year", *tags.year);
  if (done && tags.genre) done = set_string_field(env, target, "genre", *tags.genre);
  if (done && tags.track) done = set_position_field(env, target, "track", *tags.track);
  if (done && tags.album_artists) {
    done = set_strings_field(env, target, "albumArtists", *tags.album_artists);
  }
  if (done && tags.comment) done = set_string_field(env, target, "comment", *tags.comment);
  if (done && tags.disc) done = set_position_field(env, target, "disc", *tags.disc);
  if (done && tags.image) done = set_image_field(env, target, *tags.image);
  if (done && tags.all_images) done = set_images_field(env, target, *tags.all_images);
  if (!done) return std::unexpected(std::move(done.error()));
  return target;
}

// Takes the picture by value so that owned bytes can be moved on. On success data and picType are
// present in every result, while mimeType and description appear only when the record has them.
std::expected<napi_value, BindingError> api_image_to_js(napi_env env, ApiImage image) {
  auto object = create_js_object(env);
  if (!object) return object;
  napi_value target = *object;

  // Results own their bytes; a borrowed handle here would be a caller's
  // Buffer, which must not be handed back as the module's own.
  auto data = buffer_to_js(env, image.data.borrowed() ? image.data.copy_bytes()
                                                      : image.data.take_owned());
  if (!data) return data;
  // Setting a field gives a Done, a different expected type from this function's, so its error has
  // to be moved into a new unexpected; the failed data above can be returned as it is.
  if (auto set = set_field(env, target, "data", *data); !set) {
    return std::unexpected(std::move(set.error()));
  }

  auto pic_type = text_to_js(env, tags::image_type_name(image.pic_type));
  if (!pic_type) return pic_type;
  if (auto set = set_field(env, target, "picType", *pic_type); !set) {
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

std::expected<napi_value, BindingError> buffer_to_js(napi_env env,
                                                     std::vector<std::uint8_t> bytes) {
  napi_value buffer = nullptr;
  // An empty vector may have a null data pointer and has nothing to share, so a plain zero-length
  // Buffer is made, with no holder or finalizer.
  if (bytes.empty()) {
    napi_status status = napi_create_buffer(env, 0, nullptr, &buffer);
    if (status != napi_ok) return std::unexpected(buffer_failure(status));
    return buffer;
  }

  // The vector moves to the heap because the Buffer outlives this call and the finalizer needs a
  // stable address to delete. Length and pointer are read from the holder, since bytes has been
  // moved from.
  auto holder = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
  const std::size_t length = holder->size();
  void* data = holder->data();
  napi_status status =
      napi_create_external_buffer(env, length, data, free_external_bytes, holder.get(), &buffer);
  if (status == napi_ok) {
    holder.release();  // the Buffer's finalizer frees it
    return buffer;
  }
  // The holder still owns the block on this road, so it stays alive through the copy and is freed
  // on return, whether the copy succeeds or fails.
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
    holder.release();
  }
  // For every status other than the generic failure the holder still owns the block here, and its
  // destructor frees it on return.
  return std::unexpected(buffer_failure(status));
}

// An absent value becomes null, but a present, empty vector becomes a zero-length Buffer, so
// JavaScript can tell the two apart.
std::expected<napi_value, BindingError> optional_buffer_to_js(
    napi_env env, std::optional<std::vector<std::uint8_t>> bytes) {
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
