// Conversion of JavaScript arguments into native records. Everything here
// runs on the calling environment's JavaScript thread, inside the call; the
// first failure ends a conversion, and whatever was converted before it is
// dropped with its owner (Buffer references through BufferHandle's release).
#include "js_args.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>

namespace binding {
namespace {

// Lists take their length from the caller's array, which may claim up to
// 2^32 - 1 elements while holding nothing but holes; room beyond this is
// only made as elements actually convert.
constexpr std::uint32_t kReserveCap = 1024;

// Describing a value may read a function's `name` or a JSON text that is
// itself described when it is no string; a `name` that is the function
// itself would otherwise recurse without end.
constexpr int kDescribeDepthLimit = 8;

template <class T>
std::unexpected<BindingError> fail(std::expected<T, BindingError>& result) {
  return std::unexpected(std::move(result.error()));
}

// Every failure inside a key's conversion names the key's place at its end,
// innermost first.
BindingError on_field(BindingError error, std::string_view record, std::string_view key) {
  error.reason.append(" on ").append(record).append(".").append(key);
  return error;
}

template <class T>
std::expected<T, BindingError> within(std::expected<T, BindingError> result,
                                      std::string_view record, std::string_view key) {
  if (!result) return std::unexpected(on_field(std::move(result.error()), record, key));
  return result;
}

std::expected<std::string, BindingError> string_from_js_at(napi_env env, napi_value value,
                                                           int depth);

std::expected<napi_valuetype, BindingError> type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return std::unexpected(BindingError::from_status(status, ""));
  return type;
}

std::expected<std::string, BindingError> coerced_text(napi_env env, napi_value value, int depth) {
  napi_value text = nullptr;
  napi_status status = napi_coerce_to_string(env, value, &text);
  if (status != napi_ok) {
    return std::unexpected(
        BindingError::from_status(status, "Failed to coerce napi value into a string"));
  }
  return string_from_js_at(env, text, depth);
}

std::expected<std::string, BindingError> json_text(napi_env env, napi_value value, int depth) {
  napi_value global = nullptr;
  napi_status status = napi_get_global(env, &global);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(status, "Failed to get the global object"));
  }
  napi_value json = nullptr;
  status = napi_get_named_property(env, global, "JSON", &json);
  if (status != napi_ok) {
    return std::unexpected(
        BindingError::from_status(status, "Failed to get `JSON` from the global object"));
  }
  napi_value stringify = nullptr;
  status = napi_get_named_property(env, json, "stringify", &stringify);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(status, "Failed to get `JSON.stringify`"));
  }
  napi_value text = nullptr;
  status = napi_call_function(env, json, stringify, 1, &value, &text);
  if (status == napi_pending_exception) {
    // A cyclic object, a BigInt inside, a throwing toJSON: the caller gets
    // what was thrown, so it is taken out of the engine and held.
    napi_value thrown = nullptr;
    if (napi_get_and_clear_last_exception(env, &thrown) == napi_ok) {
      return std::unexpected(BindingError::from_exception(env, thrown));
    }
  }
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(status, "Failed to call `JSON.stringify`"));
  }
  return string_from_js_at(env, text, depth);
}

std::expected<std::string, BindingError> function_name(napi_env env, napi_value value,
                                                       int depth) {
  napi_value name = nullptr;
  napi_status status = napi_get_named_property(env, value, "name", &name);
  if (status != napi_ok) {
    return std::unexpected(
        BindingError::from_status(status, "Failed to get the `name` of a function"));
  }
  auto text = string_from_js_at(env, name, depth);
  if (text && text->empty()) return std::string("anonymous");
  return text;
}

// How a value that is not a text shows in the failure that names it.
std::expected<std::string, BindingError> describe(napi_env env, napi_value value, int depth) {
  if (depth > kDescribeDepthLimit) {
    return std::unexpected(
        BindingError(napi_generic_failure, "Failed to describe a napi value nested too deeply"));
  }
  auto type = type_of(env, value);
  if (!type) return fail(type);
  switch (*type) {
    case napi_undefined: return std::string("Undefined");
    case napi_null: return std::string("Null");
    case napi_symbol: return std::string("Symbol");
    case napi_external: return std::string("External");
    case napi_boolean:
    case napi_number: {
      auto text = coerced_text(env, value, depth + 1);
      if (!text) return text;
      return (*type == napi_boolean ? "Boolean " : "Number ") + *text + " ";
    }
    case napi_object: {
      auto text = json_text(env, value, depth + 1);
      if (!text) return text;
      return "Object " + *text;
    }
    case napi_function: {
      auto name = function_name(env, value, depth + 1);
      if (!name) return name;
      return "function " + *name + "(..) ";
    }
    default: return std::string("Unknown");
  }
}

std::expected<std::string, BindingError> string_from_js_at(napi_env env, napi_value value,
                                                           int depth) {
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    auto description = describe(env, value, depth);
    if (!description) return fail(description);
    return std::unexpected(BindingError::from_status(
        status, "Failed to convert napi value `" + *description + "` into a text"));
  }
  std::string text;
  status = read_utf8(env, value, length, text);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(status, "Failed to read a napi string"));
  }
  return text;
}

std::string_view type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    default: return "Unknown";
  }
}

std::expected<napi_value, BindingError> element_of(napi_env env, napi_value array,
                                                   std::uint32_t index) {
  napi_value element = nullptr;
  napi_status status = napi_get_element(env, array, index, &element);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(
        status, "Failed to get element with index `" + std::to_string(index) + "`"));
  }
  return element;
}

std::expected<ApiAudioImageType, BindingError> image_type_from_js(napi_env env,
                                                                  napi_value value) {
  auto text = string_from_js(env, value);
  if (!text) {
    BindingError error = std::move(text.error());
    error.reason = "Failed to convert napi value into enum `ApiAudioImageType`. " +
                   describe_binding_error(error);
    return std::unexpected(std::move(error));
  }
  const auto& names = tags::kImageTypeNames;
  auto found = std::find(names.begin(), names.end(), std::string_view(*text));
  if (found == names.end()) {
    return std::unexpected(BindingError(
        napi_invalid_arg,
        "value `" + *text + "` does not match any variant of enum `ApiAudioImageType`"));
  }
  return static_cast<ApiAudioImageType>(found - names.begin());
}

// Reads `key` from `object` and converts its value when it is present;
// absent stays absent.
template <class Convert>
auto optional_field(napi_env env, napi_value object, const char* key, Convert convert)
    -> std::expected<std::optional<typename std::invoke_result_t<Convert, napi_value>::value_type>,
                     BindingError> {
  auto field = get_field(env, object, key);
  if (!field) return fail(field);
  if (!field->first) return std::nullopt;
  auto converted = convert(field->second);
  if (!converted) return fail(converted);
  return std::move(*converted);
}

// The elements of a JavaScript array, each converted in index order. The
// length is read once; a getter that changes it does not change the loop.
template <class T, class Convert>
std::expected<std::vector<T>, BindingError> list_from_js(napi_env env, napi_value array,
                                                         Convert convert) {
  auto length = array_length_of(env, array);
  if (!length) return fail(length);
  std::vector<T> list;
  list.reserve(std::min(*length, kReserveCap));
  for (std::uint32_t index = 0; index < *length; ++index) {
    auto element = element_of(env, array, index);
    if (!element) return fail(element);
    auto converted = convert(env, *element);
    if (!converted) return fail(converted);
    list.push_back(std::move(*converted));
  }
  return list;
}

std::expected<std::optional<std::string>, BindingError> get_string_field(napi_env env,
                                                                         napi_value object,
                                                                         const char* key) {
  return optional_field(env, object, key, [env](napi_value v) { return string_from_js(env, v); });
}

std::expected<std::uint32_t, BindingError> u32_from_js(napi_env env, napi_value value) {
  std::uint32_t number = 0;
  napi_status status = napi_get_value_uint32(env, value, &number);
  if (status != napi_ok) {
    auto type = type_of(env, value);
    if (!type) return fail(type);
    return std::unexpected(BindingError::from_status(
        status, "Failed to convert napi value of type `" + std::string(type_name(*type)) +
                    "` into an unsigned 32-bit number"));
  }
  return number;
}

// Not tested for being an object: a primitive has neither key and gives a
// present position with both parts absent.
std::expected<ApiPosition, BindingError> position_from_js(napi_env env, napi_value value) {
  auto no = within(get_u32_field(env, value, "no"), "ApiPosition", "no");
  if (!no) return fail(no);
  auto of = within(get_u32_field(env, value, "of"), "ApiPosition", "of");
  if (!of) return fail(of);
  return ApiPosition{*no, *of};
}

// Stores a converted field or hands back its failure, named by the key.
template <class T>
std::optional<BindingError> store(std::optional<T>& field,
                                  std::expected<std::optional<T>, BindingError> result,
                                  std::string_view key) {
  if (!result) return on_field(std::move(result.error()), "ApiAudioTags", key);
  field = std::move(*result);
  return std::nullopt;
}

}  // namespace

napi_status read_utf8(napi_env env, napi_value value, std::size_t length, std::string& text) {
  // The string's own terminator slot takes the NUL that Node-API writes
  // after the last byte, so the text is copied once, straight into place,
  // into room that nothing fills first.
  napi_status status = napi_ok;
  text.resize_and_overwrite(length, [&](char* room, std::size_t size) {
    std::size_t written = 0;
    status = napi_get_value_string_utf8(env, value, room, size + 1, &written);
    return status == napi_ok ? written : 0;
  });
  return status;
}

std::expected<std::string, BindingError> string_from_js(napi_env env, napi_value value) {
  return string_from_js_at(env, value, 0);
}

std::expected<std::pair<bool, napi_value>, BindingError> get_field(napi_env env,
                                                                   napi_value object,
                                                                   const char* key) {
  std::string_view name(key);
  napi_value key_value = nullptr;
  napi_status status = napi_create_string_utf8(env, name.data(), name.size(), &key_value);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(
        status, "Failed to create property key with `" + std::string(name) + "`"));
  }
  napi_value value = nullptr;
  status = napi_get_property(env, object, key_value, &value);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(
        status, "Failed to get property with field `" + std::string(name) + "`"));
  }
  auto type = type_of(env, value);
  if (!type) return fail(type);
  return std::pair{*type != napi_undefined, value};
}

std::expected<std::optional<std::uint32_t>, BindingError> get_u32_field(napi_env env,
                                                                        napi_value object,
                                                                        const char* key) {
  return optional_field(env, object, key, [env](napi_value v) { return u32_from_js(env, v); });
}

std::expected<std::optional<std::vector<std::string>>, BindingError> get_strings_field(
    napi_env env, napi_value object, const char* key) {
  return optional_field(env, object, key, [env](napi_value v) {
    return list_from_js<std::string>(env, v, string_from_js);
  });
}

std::expected<std::uint32_t, BindingError> array_length_of(napi_env env, napi_value value) {
  bool is_array = false;
  napi_status status = napi_is_array(env, value, &is_array);
  if (status != napi_ok) {
    return std::unexpected(
        BindingError::from_status(status, "Failed to check given napi value is array"));
  }
  if (!is_array) {
    return std::unexpected(BindingError(napi_invalid_arg, "Given napi value is not an array"));
  }
  std::uint32_t length = 0;
  status = napi_get_array_length(env, value, &length);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(status, "Failed to get Array length"));
  }
  return length;
}

std::expected<std::optional<ApiPosition>, BindingError> get_position_field(napi_env env,
                                                                           napi_value object,
                                                                           const char* key) {
  return optional_field(env, object, key,
                        [env](napi_value v) { return position_from_js(env, v); });
}

std::expected<ApiImage, BindingError> api_image_from_js(napi_env env, napi_value value) {
  // From the moment `data` is held, returning a failure drops `image`, and
  // with it the Buffer reference, here on the JavaScript thread.
  ApiImage image;

  auto data_field = within(get_field(env, value, "data"), "ApiImage", "data");
  if (!data_field) return fail(data_field);
  if (!data_field->first) {
    return std::unexpected(BindingError(napi_invalid_arg, "Missing field `data`"));
  }
  auto data = within(buffer_from_js(env, data_field->second), "ApiImage", "data");
  if (!data) return fail(data);
  image.data = std::move(*data);

  auto type_field = within(get_field(env, value, "picType"), "ApiImage", "picType");
  if (!type_field) return fail(type_field);
  if (!type_field->first) {
    return std::unexpected(BindingError(napi_invalid_arg, "Missing field `picType`"));
  }
  auto pic_type = within(image_type_from_js(env, type_field->second), "ApiImage", "picType");
  if (!pic_type) return fail(pic_type);
  image.pic_type = *pic_type;

  auto mime_type = within(get_string_field(env, value, "mimeType"), "ApiImage", "mimeType");
  if (!mime_type) return fail(mime_type);
  image.mime_type = std::move(*mime_type);

  auto description =
      within(get_string_field(env, value, "description"), "ApiImage", "description");
  if (!description) return fail(description);
  image.description = std::move(*description);

  return image;
}

std::expected<std::optional<ApiImage>, BindingError> get_image_field(napi_env env,
                                                                     napi_value object) {
  return optional_field(env, object, "image",
                        [env](napi_value v) { return api_image_from_js(env, v); });
}

std::expected<std::optional<std::vector<ApiImage>>, BindingError> get_images_field(
    napi_env env, napi_value object) {
  return optional_field(env, object, "allImages", [env](napi_value v) {
    return list_from_js<ApiImage>(env, v, api_image_from_js);
  });
}

std::expected<ApiAudioTags, BindingError> api_audio_tags_from_js(napi_env env, napi_value value) {
  // No object test: every key is read from whatever was passed, so a
  // primitive gives an empty record and null or undefined fails at `title`.
  ApiAudioTags tags;
  // After the first failure no further key is read, so later getters
  // never run.
  std::optional<BindingError> failure;
  auto read = [&](auto& field, const char* key, auto get) {
    if (!failure) failure = store(field, get(env, value, key), key);
  };
  auto image = [](napi_env e, napi_value o, const char*) { return get_image_field(e, o); };
  auto images = [](napi_env e, napi_value o, const char*) { return get_images_field(e, o); };
  read(tags.title, "title", get_string_field);
  read(tags.artists, "artists", get_strings_field);
  read(tags.album, "album", get_string_field);
  read(tags.year, "year", get_u32_field);
  read(tags.genre, "genre", get_string_field);
  read(tags.track, "track", get_position_field);
  read(tags.album_artists, "albumArtists", get_strings_field);
  read(tags.comment, "comment", get_string_field);
  read(tags.disc, "disc", get_position_field);
  read(tags.image, "image", image);
  read(tags.all_images, "allImages", images);
  if (failure) return std::unexpected(std::move(*failure));
  return tags;
}

}  // namespace binding
