// PromiseSettler: one call's promise and the channel that carries the call's
// single outcome from a worker thread to the calling environment's
// JavaScript thread, where a settle callback converts the value and
// resolves the promise, or rejects it.
//
// new_promise_settler and the settle callbacks run on the JavaScript thread;
// settle_promise runs on a worker. A delivery made after the calling
// environment has gone is dropped with its value, touching nothing of
// JavaScript.
#pragma once

#include <node_api.h>

#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "api_records.h"
#include "binding_error.h"
#include "buffer_handle.h"

namespace binding {

// What an operation gives back: no value, a tag record, new bytes, or
// picture bytes or none. Every BufferHandle in it is owned, and every part
// of it is as ready for JavaScript as a worker can make it.
using ResultValue =
    std::variant<std::monostate, ReadyTags, BufferHandle, std::optional<BufferHandle>>;
using Outcome = std::expected<ResultValue, BindingError>;

// Where the call's delivery goes: its thread-safe function, and the release
// channel of its environment, which tells whether that environment is still
// there. Copyable, so that the call's fault watcher can hold one too.
struct SettleChannel {
  napi_threadsafe_function function = nullptr;
  std::shared_ptr<ReleaseChannel> environment;
};

struct PromiseSettler {
  napi_value promise = nullptr;  // for the entry to return; JavaScript thread only
  napi_deferred deferred = nullptr;
  SettleChannel channel;
};

// One of the four settle callbacks below.
using SettleCallback = napi_threadsafe_function_call_js;

std::expected<PromiseSettler, BindingError> new_promise_settler(napi_env env,
                                                                SettleCallback settle);

// Posts the call's one delivery. Worker side; never waits.
void settle_promise(const SettleChannel& channel, Outcome outcome);
inline void settle_promise(PromiseSettler& settler, Outcome outcome) {
  settle_promise(settler.channel, std::move(outcome));
}

// The settle callbacks, by the kind of value that the promise resolves with:
// a tags object, a Buffer, a Buffer or null, undefined.
void settle_with_tags(napi_env env, napi_value, void* context, void* data);
void settle_with_buffer(napi_env env, napi_value, void* context, void* data);
void settle_with_optional_buffer(napi_env env, napi_value, void* context, void* data);
void settle_with_undefined(napi_env env, napi_value, void* context, void* data);

}  // namespace binding
