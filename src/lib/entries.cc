// Call entries and the launch of each call's two tasks.
//
// Buffer arguments are copied here, on the JavaScript thread, once every
// argument has converted, and the Buffers' references are given back before
// the entry returns. Copying on the worker instead would leave the copy
// racing with a caller that writes to or detaches its Buffer while the call
// is pending; the copy on this thread is the price of never reading the
// caller's memory from another thread. The pictures of a tags argument are
// copied the same way (audio_tags_from_api), for the same reason.
#include "entries.h"

#include <array>
#include <exception>
#include <expected>
#include <utility>

#include "api_records.h"
#include "binding_error.h"
#include "buffer_handle.h"
#include "js_args.h"
#include "operations.h"
#include "promise_settler.h"
#include "runtime.h"

namespace binding {
namespace {

using Entered = std::expected<napi_value, BindingError>;

template <typename T>
Entered failed(std::expected<T, BindingError>& step) {
  return std::unexpected(std::move(step.error()));
}

// The call's first N arguments (undefined where the caller passed fewer);
// the receiver is fetched and never used.
template <std::size_t N>
std::expected<std::array<napi_value, N>, BindingError> read_call_arguments(
    napi_env env, napi_callback_info info) {
  std::array<napi_value, N> arguments{};
  std::size_t count = N;
  napi_value receiver = nullptr;
  napi_status status = napi_get_cb_info(env, info, &count, arguments.data(), &receiver, nullptr);
  if (status != napi_ok) {
    return std::unexpected(
        BindingError::from_status(status, "Failed to initialize napi function call."));
  }
  return arguments;
}

// Ends the call when its work task faulted (it then posted nothing); a task
// that returned has posted its own delivery.
void panic_watcher(const SettleChannel& channel, TaskEnd end, std::string_view fault) {
  if (end != TaskEnd::Faulted) return;
  settle_promise(channel,
                 std::unexpected(BindingError(napi_generic_failure, std::string(fault))));
}

// Puts the call's two tasks on the shared pool: the operation, which takes
// over its inputs and the settler, and its panic watcher, which waits
// without holding a worker. The entry keeps no handle to either.
template <typename Operation>
void launch_operation(Operation operation, PromiseSettler settler) {
  SettleChannel watched = settler.channel;
  JoinHandle work = spawn_on_shared_runtime(
      [operation = std::move(operation), settler = std::move(settler)]() mutable {
        operation(std::move(settler));
      });
  when_done_on_shared_runtime(
      std::move(work), [watched = std::move(watched)](TaskEnd end, std::string_view fault) {
        panic_watcher(watched, end, fault);
      });
}

// The common tail of every entry: the promise and its channel, then the
// launch. The operation already owns the converted arguments, so a failure
// here frees them with it.
template <typename Operation>
Entered launch(napi_env env, SettleCallback settle, Operation operation) {
  auto settler = new_promise_settler(env, settle);
  if (!settler) return failed(settler);
  napi_value promise = settler->promise;
  launch_operation(std::move(operation), std::move(*settler));
  return promise;
}

// Runs an entry's steps; a failure is thrown into JavaScript and the call
// returns no value. Converted arguments are released by their owners on
// the way out, Buffer references directly, on this thread.
template <typename Steps>
napi_value run_entry(napi_env env, Steps steps) {
  Entered entered = [&]() -> Entered {
    try {
      return steps();
    } catch (...) {
      // No C++ exception may cross into the engine; one here is a fault of
      // the call (out of memory while copying its arguments, say).
      return std::unexpected(
          BindingError(napi_generic_failure, fault_text(std::current_exception())));
    }
  }();
  if (entered) return *entered;
  throw_binding_error(env, std::move(entered.error()));
  return nullptr;
}

}  // namespace

napi_value read_tags_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, [&]() -> Entered {
    auto args = read_call_arguments<1>(env, info);
    if (!args) return failed(args);
    auto path = string_from_js(env, (*args)[0]);
    if (!path) return failed(path);
    return launch(env, settle_with_tags,
                  [path = std::move(*path)](PromiseSettler settler) mutable {
                    read_tags(std::move(path), std::move(settler));
                  });
  });
}

napi_value read_tags_from_buffer_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, [&]() -> Entered {
    auto args = read_call_arguments<1>(env, info);
    if (!args) return failed(args);
    auto audio = buffer_from_js(env, (*args)[0]);
    if (!audio) return failed(audio);
    return launch(env, settle_with_tags,
                  [audio = take_copy(*audio)](PromiseSettler settler) mutable {
                    read_tags_from_buffer(std::move(audio), std::move(settler));
                  });
  });
}

napi_value write_tags_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, [&]() -> Entered {
    auto args = read_call_arguments<2>(env, info);
    if (!args) return failed(args);
    auto path = string_from_js(env, (*args)[0]);
    if (!path) return failed(path);
    auto record = api_audio_tags_from_js(env, (*args)[1]);
    if (!record) return failed(record);
    return launch(env, settle_with_undefined,
                  [path = std::move(*path), record = audio_tags_from_api(std::move(*record))](
                      PromiseSettler settler) mutable {
                    write_tags(std::move(path), std::move(record), std::move(settler));
                  });
  });
}

napi_value write_tags_to_buffer_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, [&]() -> Entered {
    auto args = read_call_arguments<2>(env, info);
    if (!args) return failed(args);
    auto audio = buffer_from_js(env, (*args)[0]);
    if (!audio) return failed(audio);
    auto record = api_audio_tags_from_js(env, (*args)[1]);
    if (!record) return failed(record);
    return launch(env, settle_with_buffer,
                  [audio = take_copy(*audio), record = audio_tags_from_api(std::move(*record))](
                      PromiseSettler settler) mutable {
                    write_tags_to_buffer(std::move(audio), std::move(record), std::move(settler));
                  });
  });
}

napi_value clear_tags_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, [&]() -> Entered {
    auto args = read_call_arguments<1>(env, info);
    if (!args) return failed(args);
    auto path = string_from_js(env, (*args)[0]);
    if (!path) return failed(path);
    return launch(env, settle_with_undefined,
                  [path = std::move(*path)](PromiseSettler settler) mutable {
                    clear_tags(std::move(path), std::move(settler));
                  });
  });
}

napi_value clear_tags_to_buffer_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, [&]() -> Entered {
    auto args = read_call_arguments<1>(env, info);
    if (!args) return failed(args);
    auto audio = buffer_from_js(env, (*args)[0]);
    if (!audio) return failed(audio);
    return launch(env, settle_with_buffer,
                  [audio = take_copy(*audio)](PromiseSettler settler) mutable {
                    clear_tags_to_buffer(std::move(audio), std::move(settler));
                  });
  });
}

napi_value read_cover_image_from_buffer_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, [&]() -> Entered {
    auto args = read_call_arguments<1>(env, info);
    if (!args) return failed(args);
    auto audio = buffer_from_js(env, (*args)[0]);
    if (!audio) return failed(audio);
    return launch(env, settle_with_optional_buffer,
                  [audio = take_copy(*audio)](PromiseSettler settler) mutable {
                    read_cover_image_from_buffer(std::move(audio), std::move(settler));
                  });
  });
}

napi_value write_cover_image_to_buffer_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, [&]() -> Entered {
    auto args = read_call_arguments<2>(env, info);
    if (!args) return failed(args);
    auto audio = buffer_from_js(env, (*args)[0]);
    if (!audio) return failed(audio);
    auto picture = buffer_from_js(env, (*args)[1]);
    if (!picture) return failed(picture);
    return launch(env, settle_with_buffer,
                  [audio = take_copy(*audio), picture = take_copy(*picture)](
                      PromiseSettler settler) mutable {
                    write_cover_image_to_buffer(std::move(audio), std::move(picture),
                                                std::move(settler));
                  });
  });
}

napi_value read_cover_image_from_file_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, [&]() -> Entered {
    auto args = read_call_arguments<1>(env, info);
    if (!args) return failed(args);
    auto path = string_from_js(env, (*args)[0]);
    if (!path) return failed(path);
    return launch(env, settle_with_optional_buffer,
                  [path = std::move(*path)](PromiseSettler settler) mutable {
                    read_cover_image_from_file(std::move(path), std::move(settler));
                  });
  });
}

napi_value write_cover_image_to_file_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, [&]() -> Entered {
    auto args = read_call_arguments<2>(env, info);
    if (!args) return failed(args);
    auto path = string_from_js(env, (*args)[0]);
    if (!path) return failed(path);
    auto picture = buffer_from_js(env, (*args)[1]);
    if (!picture) return failed(picture);
    return launch(env, settle_with_undefined,
                  [path = std::move(*path), picture = take_copy(*picture)](
                      PromiseSettler settler) mutable {
                    write_cover_image_to_file(std::move(path), std::move(picture),
                                              std::move(settler));
                  });
  });
}

}  // namespace binding
