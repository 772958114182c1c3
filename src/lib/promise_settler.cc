#include "promise_settler.h"

#include <utility>

#include "js_results.h"

namespace binding {
namespace {

// What crosses the thread-safe function: one allocation per call, owned by
// the poster until Node-API accepts it and by the settle callback after.
struct Delivery : Discarded {
  Delivery(Outcome result, napi_threadsafe_function tsfn)
      : outcome(std::move(result)), function(tsfn) {}
  Outcome outcome;
  napi_threadsafe_function function;
};

// Once settled, a delivery that carried a value (the record or bytes whose
// parts went to JavaScript) is freed by a worker. One that carried a failure
// is freed here: a failure may hold a JavaScript value.
struct FreeDelivery {
  void operator()(Delivery* delivery) const {
    if (delivery->outcome) {
      discard_on_worker(delivery, sizeof(Delivery));
    } else {
      delete delivery;
    }
  }
};

using Converted = std::expected<napi_value, BindingError>;

BindingError mismatched_result() {
  return BindingError(napi_generic_failure,
                      "The operation's result does not match the settlement of its promise");
}

// The settle callback of the results of type T: `convert` makes the value
// with which the promise resolves.
template <typename T, typename Convert>
void settle(napi_env env, void* context, void* data, Convert convert) {
  std::unique_ptr<Delivery, FreeDelivery> delivery(static_cast<Delivery*>(data));
  if (!delivery) return;

  if (env == nullptr) {
    // The environment is being torn down with this delivery still queued:
    // the promise is gone with it, and nothing may touch JavaScript.
    napi_release_threadsafe_function(delivery->function, napi_tsfn_release);
    return;
  }

  Converted outcome = [&]() -> Converted {
    if (!delivery->outcome) return std::unexpected(std::move(delivery->outcome.error()));
    T* value = std::get_if<T>(&*delivery->outcome);
    if (value == nullptr) return std::unexpected(mismatched_result());
    return convert(env, *value);
  }();

  napi_status status = napi_release_threadsafe_function(delivery->function, napi_tsfn_release);
  if (status != napi_ok) {
    outcome = std::unexpected(
        BindingError::from_status(status, "Failed to release the thread-safe function"));
  }

  auto deferred = static_cast<napi_deferred>(context);
  if (outcome) {
    status = napi_resolve_deferred(env, deferred, *outcome);
    if (status == napi_ok) return;
    outcome = std::unexpected(BindingError::from_status(status, "Resolve deferred value failed"));
  }
  napi_reject_deferred(env, deferred, binding_error_to_js(env, std::move(outcome.error())));
}

}  // namespace

std::expected<PromiseSettler, BindingError> new_promise_settler(napi_env env,
                                                                SettleCallback settle_callback) {
  PromiseSettler settler;
  napi_status status = napi_create_promise(env, &settler.deferred, &settler.promise);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(status, "Failed to create the promise"));
  }
  // The name ends in a NUL character: all 22 bytes are the name.
  static constexpr char kResourceName[] = "napi_resolve_deferred\0";
  static_assert(sizeof(kResourceName) == 23);
  napi_value name = nullptr;
  status = napi_create_string_utf8(env, kResourceName, 22, &name);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(
        status, "Failed to create the async resource name of the promise"));
  }
  // Unbounded queue, one thread, no finalizer; it stays referenced, so that
  // the event loop lives while the call is pending.
  status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr,
                                           settler.deferred, settle_callback,
                                           &settler.channel.function);
  if (status != napi_ok) {
    return std::unexpected(BindingError::from_status(
        status, "Failed to create the thread-safe function of the promise"));
  }
  settler.channel.environment = current_release_channel(env);
  return settler;
}

void settle_promise(const SettleChannel& channel, Outcome outcome) {
  auto delivery = std::make_unique<Delivery>(std::move(outcome), channel.function);
  napi_status status = napi_ok;
  auto post = [&] {
    status = napi_call_threadsafe_function(channel.function, delivery.get(), napi_tsfn_blocking);
  };
  // Once the environment's release channel is closed, the environment is
  // being torn down and the call's thread-safe function may be freed
  // already; the delivery is then dropped here, with its value.
  const bool posted = channel.environment ? channel.environment->while_open(post) : (post(), true);
  if (posted && status == napi_ok) delivery.release();
}

void settle_with_tags(napi_env env, napi_value, void* context, void* data) {
  settle<ReadyTags>(env, context, data, [](napi_env env, ReadyTags& tags) {
    return api_audio_tags_to_js(env, tags);
  });
}

void settle_with_buffer(napi_env env, napi_value, void* context, void* data) {
  settle<BufferHandle>(env, context, data, [](napi_env env, BufferHandle& bytes) {
    return buffer_to_js(env, bytes.take_owned());
  });
}

void settle_with_optional_buffer(napi_env env, napi_value, void* context, void* data) {
  settle<std::optional<BufferHandle>>(
      env, context, data, [](napi_env env, std::optional<BufferHandle>& bytes) {
        if (!bytes) return optional_buffer_to_js(env, std::nullopt);
        return optional_buffer_to_js(env, bytes->take_owned());
      });
}

void settle_with_undefined(napi_env env, napi_value, void* context, void* data) {
  settle<std::monostate>(env, context, data,
                         [](napi_env env, std::monostate&) { return undefined_value(env); });
}

}  // namespace binding
