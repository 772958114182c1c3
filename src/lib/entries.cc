// Call entries and the launch of each call's two tasks.
//
// An entry only converts: a Buffer argument becomes a borrowed handle (a
// reference and where the bytes are, nothing copied) and a tag record keeps
// its pictures borrowed the same way; the operation copies the bytes on its
// worker (operations.h). So the JavaScript thread pays nothing per byte of
// a call's input.
#include "entries.h"

#include <array>
#include <exception>
#include <expected>
#include <optional>
#include <tuple>
#include <type_traits>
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

// The kinds of argument: how each converts on this thread, and what the
// operation is given of it. Buffers and tag records go over as converted;
// the operation takes its copies of their bytes.
struct PathArgument {
  static auto from_js(napi_env env, napi_value value) { return string_from_js(env, value); }
  static std::string take(std::string& path) { return std::move(path); }
};
// The path of a call that changes the file: the change takes its place in
// the order of this thread's changes of that path here, when the call is
// made (no file-system call), and waits for its turn on the worker.
struct ChangedPathArgument {
  static auto from_js(napi_env env, napi_value value) { return string_from_js(env, value); }
  static tags::PathInTurn take(std::string& path) { return tags::take_turn(std::move(path)); }
};
struct BufferArgument {
  static auto from_js(napi_env env, napi_value value) { return buffer_from_js(env, value); }
  static BufferHandle take(BufferHandle& buffer) { return std::move(buffer); }
};
struct TagsArgument {
  static auto from_js(napi_env env, napi_value value) {
    return api_audio_tags_from_js(env, value);
  }
  static ApiAudioTags take(ApiAudioTags& record) { return std::move(record); }
};

template <typename Argument>
using Converted = typename std::invoke_result_t<decltype(&Argument::from_js), napi_env,
                                                napi_value>::value_type;

// The steps of every entry: its arguments read and converted in order (the
// first failure stops the conversion, and what was converted is released
// with its owner), then handed over, then the promise and the launch.
template <auto Operation, SettleCallback Settle, typename... Arguments, std::size_t... I>
Entered enter(napi_env env, napi_callback_info info, std::index_sequence<I...>) {
  auto values = read_call_arguments<sizeof...(Arguments)>(env, info);
  if (!values) return failed(values);
  std::tuple<std::optional<Converted<Arguments>>...> converted;
  std::optional<BindingError> failure;
  auto convert = [&]<typename Argument, std::size_t Index>() {
    if (failure) return;
    auto value = Argument::from_js(env, (*values)[Index]);
    if (value) {
      std::get<Index>(converted).emplace(std::move(*value));
    } else {
      failure.emplace(std::move(value.error()));
    }
  };
  (convert.template operator()<Arguments, I>(), ...);
  if (failure) return std::unexpected(std::move(*failure));
  // Braces: the arguments are handed over in their order too.
  std::tuple inputs{Arguments::take(*std::get<I>(converted))...};
  return launch(env, Settle, [inputs = std::move(inputs)](PromiseSettler settler) mutable {
    Operation(std::move(std::get<I>(inputs))..., std::move(settler));
  });
}

// An entry: its steps, and a failure thrown into JavaScript, with no value
// returned. By the throw, the converted arguments have been released by
// their owners, Buffer references directly, on this thread.
template <auto Operation, SettleCallback Settle, typename... Arguments>
napi_value entry(napi_env env, napi_callback_info info) {
  Entered entered = [&]() -> Entered {
    try {
      return enter<Operation, Settle, Arguments...>(env, info,
                                                     std::index_sequence_for<Arguments...>{});
    } catch (...) {
      // No C++ exception may cross into the engine; one here is a fault of
      // the call (out of memory while converting its arguments, say).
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
  return entry<read_tags, settle_with_tags, PathArgument>(env, info);
}
napi_value read_tags_from_buffer_entry(napi_env env, napi_callback_info info) {
  return entry<read_tags_from_buffer, settle_with_tags, BufferArgument>(env, info);
}
napi_value write_tags_entry(napi_env env, napi_callback_info info) {
  return entry<write_tags, settle_with_undefined, ChangedPathArgument, TagsArgument>(env, info);
}
napi_value write_tags_to_buffer_entry(napi_env env, napi_callback_info info) {
  return entry<write_tags_to_buffer, settle_with_buffer, BufferArgument, TagsArgument>(env,
                                                                                        info);
}
napi_value clear_tags_entry(napi_env env, napi_callback_info info) {
  return entry<clear_tags, settle_with_undefined, ChangedPathArgument>(env, info);
}
napi_value clear_tags_to_buffer_entry(napi_env env, napi_callback_info info) {
  return entry<clear_tags_to_buffer, settle_with_buffer, BufferArgument>(env, info);
}
napi_value read_cover_image_from_buffer_entry(napi_env env, napi_callback_info info) {
  return entry<read_cover_image_from_buffer, settle_with_optional_buffer, BufferArgument>(env,
                                                                                          info);
}
napi_value write_cover_image_to_buffer_entry(napi_env env, napi_callback_info info) {
  return entry<write_cover_image_to_buffer, settle_with_buffer, BufferArgument,
               BufferArgument>(env, info);
}
napi_value read_cover_image_from_file_entry(napi_env env, napi_callback_info info) {
  return entry<read_cover_image_from_file, settle_with_optional_buffer, PathArgument>(env, info);
}
napi_value write_cover_image_to_file_entry(napi_env env, napi_callback_info info) {
  return entry<write_cover_image_to_file, settle_with_undefined, ChangedPathArgument,
               BufferArgument>(env, info);
}

}  // namespace binding
