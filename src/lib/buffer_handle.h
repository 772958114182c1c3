// BufferHandle: the bytes of a caller's Buffer (borrowed: a reference that
// keeps it alive, and where its bytes are) or bytes that the module made
// (owned). Borrowed handles are released on their own environment's
// JavaScript thread: directly when release_buffer runs there, otherwise
// through that environment's release channel.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "binding_error.h"

namespace binding {

class BufferHandle {
 public:
  BufferHandle() = default;
  // Owned bytes.
  explicit BufferHandle(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)) {}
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
  // Moves the owned bytes out (empty for a borrowed handle).
  std::vector<std::uint8_t> take_owned();

  friend std::expected<BufferHandle, BindingError> buffer_from_js(napi_env env, napi_value value);
  friend void release_buffer(BufferHandle& handle);

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
  std::vector<std::uint8_t> owned_;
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

}  // namespace binding
