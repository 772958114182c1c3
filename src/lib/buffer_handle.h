// BufferHandle: the bytes of a caller's Buffer (borrowed: a reference that
// keeps it alive, and where its bytes are) or bytes that the module made
// (owned). Borrowed handles are released on their own environment's
// JavaScript thread: directly when release_buffer runs there, otherwise
// through that environment's release channel.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "binding_error.h"
#include "runtime.h"

namespace binding {

// One environment's release channel: a thread-safe function bound to that
// environment that releases, on its JavaScript thread, the Buffer references
// given up on other threads. Node.js finalizes it at the environment's
// teardown, before the thread-safe functions of the environment's pending
// calls are freed, and the channel is then marked closed; so it also tells
// worker threads whether anything may still be posted to that environment.
class ReleaseChannel {
 public:
  // Runs post() while the channel is open and says whether it ran; the
  // channel cannot close while post() runs.
  template <typename Post>
  bool while_open(Post&& post) {
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    post();
    return true;
  }

 private:
  friend struct ReleaseChannelAccess;  // buffer_handle.cc

  std::shared_mutex mutex_;
  bool closed_ = false;
  napi_threadsafe_function release_function_ = nullptr;
};

// Bytes that the module made, in a block of their own that a JavaScript
// Buffer can take over; its finalizer hands the block to a worker to be
// freed (js_results.cc).
struct ByteBlock : Discarded {
  explicit ByteBlock(std::vector<std::uint8_t> data) : bytes(std::move(data)) {}
  std::vector<std::uint8_t> bytes;
};
// None for no bytes.
using OwnedBytes = std::unique_ptr<ByteBlock>;

class BufferHandle {
 public:
  BufferHandle() = default;
  // Owned bytes, moved into their own block here, so that the thread that
  // makes the result allocates it rather than the JavaScript thread.
  explicit BufferHandle(std::vector<std::uint8_t> bytes);
  BufferHandle(BufferHandle&& other) noexcept;
  BufferHandle& operator=(BufferHandle&& other) noexcept;
  BufferHandle(const BufferHandle&) = delete;
  BufferHandle& operator=(const BufferHandle&) = delete;
  // Releases what is still held (release_buffer).
  ~BufferHandle();

  bool borrowed() const { return ref_ != nullptr; }
  // The bytes: the caller's (borrowed) or the module's (owned).
  std::span<const std::uint8_t> bytes() const;
  // A copy of the bytes, for the operation to work on.
  std::vector<std::uint8_t> copy_bytes() const;
  // The owned bytes, as a block of their own (a copy of a borrowed
  // handle's bytes, which a result never hands on as the module's own).
  OwnedBytes take_owned();

  friend std::expected<BufferHandle, BindingError> buffer_from_js(napi_env env, napi_value value);
  friend void release_buffer(BufferHandle& handle);

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
  OwnedBytes owned_;
  // The release channel of env_ as it was when the Buffer was borrowed.
  std::shared_ptr<ReleaseChannel> channel_;
};

// A borrowed handle over a Buffer or any other array-buffer view; copies
// nothing.
std::expected<BufferHandle, BindingError> buffer_from_js(napi_env env, napi_value value);
// Gives up the handle (idempotent): an owned one's bytes are freed, a
// borrowed one's reference is released on its environment's JavaScript
// thread.
void release_buffer(BufferHandle& handle);

// Per environment: its release channel, made at registration, and the mark
// of the current thread as that environment's JavaScript thread.
void create_buffer_release_queue(napi_env env);
void mark_javascript_thread(napi_env env);
// The release channel of env when the current thread is env's JavaScript
// thread, else nullptr.
std::shared_ptr<ReleaseChannel> current_release_channel(napi_env env);

}  // namespace binding
