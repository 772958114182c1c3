// BufferHandle, the Buffer conversion, and the release of Buffer references
// on their own environment's JavaScript thread (directly there, through the
// environment's release channel from anywhere else).
#include "buffer_handle.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "../audio/bytes.h"

namespace binding {

struct ReleaseChannelAccess {
  static void close(ReleaseChannel& channel) {
    std::unique_lock lock(channel.mutex_);
    channel.closed_ = true;
  }
  static bool closed(ReleaseChannel& channel) {
    std::shared_lock lock(channel.mutex_);
    return channel.closed_;
  }
  static napi_threadsafe_function function(ReleaseChannel& channel) {
    return channel.release_function_;
  }
  static void set_function(ReleaseChannel& channel, napi_threadsafe_function function) {
    channel.release_function_ = function;
  }
};

namespace {

// The environment whose JavaScript thread the current thread is, and that
// environment's release channel.
struct JavaScriptThreadMark {
  napi_env env = nullptr;
  std::shared_ptr<ReleaseChannel> channel;
};
thread_local JavaScriptThreadMark t_mark;

// The open release channels by environment. The channel's finalizer is given
// only its environment, so this is how it finds what to close. An
// environment that loads the module more than once has one channel per
// load; all of them are finalized together at its teardown.
struct ChannelTable {
  std::mutex mutex;
  std::unordered_map<napi_env, std::vector<std::shared_ptr<ReleaseChannel>>> channels;
};

ChannelTable& channel_table() {
  static ChannelTable* table = new ChannelTable;  // outlives every environment
  return *table;
}

void throw_failure(napi_env env, napi_status status, const char* reason) {
  throw_binding_error(env, BindingError::from_status(status, reason));
}

void release_reference(napi_env env, napi_ref ref, const char* unref_failure,
                       const char* delete_failure) {
  napi_status status = napi_reference_unref(env, ref, nullptr);
  if (status != napi_ok) throw_failure(env, status, unref_failure);
  status = napi_delete_reference(env, ref);
  if (status != napi_ok) throw_failure(env, status, delete_failure);
}

// The channel's JavaScript-thread callback: one posted reference.
void release_on_javascript_thread(napi_env env, napi_value, void*, void* data) {
  // Without an environment the channel is being emptied at teardown, which
  // frees the environment's references itself.
  if (env == nullptr || data == nullptr) return;
  release_reference(env, static_cast<napi_ref>(data),
                    "Failed to unref Buffer reference in Custom GC",
                    "Failed to delete Buffer reference in Custom GC");
}

// Run at the environment's teardown. Node.js closes an environment's
// thread-safe functions newest first and finalizes the closed ones newest-
// closed first, so this channel, made at registration before any call's
// thread-safe function, is finalized before any of those is freed: a worker
// that finds the channel closed (under its lock) knows not to post, and one
// that found it open has posted before the teardown could go on. Every
// channel of the environment closes here at once, since calls may hold any
// of them when the module was loaded more than once.
void finalize_release_channel(napi_env env, void*, void*) {
  std::vector<std::shared_ptr<ReleaseChannel>> closing;
  {
    ChannelTable& table = channel_table();
    std::lock_guard lock(table.mutex);
    auto found = table.channels.find(env);
    if (found == table.channels.end()) return;
    closing = std::move(found->second);
    table.channels.erase(found);
  }
  for (auto& channel : closing) ReleaseChannelAccess::close(*channel);
}

napi_value do_nothing(napi_env, napi_callback_info) { return nullptr; }

[[noreturn]] void refused_release(napi_status status) {
  std::string message = "A Buffer reference could not be handed to its release channel: ";
  message += status_name(BindingError::normalize_status(status));
  napi_fatal_error("release_buffer", NAPI_AUTO_LENGTH, message.c_str(), NAPI_AUTO_LENGTH);
  std::abort();  // not reached
}

}  // namespace

BufferHandle::BufferHandle(std::vector<std::uint8_t> bytes) {
  if (!bytes.empty()) owned_ = std::make_unique<ByteBlock>(std::move(bytes));
}

BufferHandle::BufferHandle(BufferHandle&& other) noexcept
    : env_(std::exchange(other.env_, nullptr)),
      ref_(std::exchange(other.ref_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      owned_(std::move(other.owned_)),
      channel_(std::move(other.channel_)) {}

BufferHandle& BufferHandle::operator=(BufferHandle&& other) noexcept {
  if (this != &other) {
    release_buffer(*this);
    env_ = std::exchange(other.env_, nullptr);
    ref_ = std::exchange(other.ref_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
    owned_ = std::move(other.owned_);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

BufferHandle::~BufferHandle() { release_buffer(*this); }

std::span<const std::uint8_t> BufferHandle::bytes() const {
  if (borrowed()) {
    if (data_ == nullptr || length_ == 0) return {};
    return {data_, length_};
  }
  if (owned_) return owned_->bytes;
  return {};
}

std::vector<std::uint8_t> BufferHandle::copy_bytes() const { return audio::copy_of(bytes()); }

OwnedBytes BufferHandle::take_owned() {
  if (borrowed()) {
    auto view = bytes();
    if (view.empty()) return nullptr;
    return std::make_unique<ByteBlock>(audio::copy_of(view));
  }
  return std::move(owned_);
}

std::expected<BufferHandle, BindingError> buffer_from_js(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  napi_status status = napi_create_reference(env, value, 1, &ref);
  if (status != napi_ok) {
    return std::unexpected(
        BindingError::from_status(status, "Failed to create reference from Buffer"));
  }
  void* data = nullptr;
  std::size_t length = 0;
  status = napi_get_buffer_info(env, value, &data, &length);
  if (status != napi_ok) {
    napi_delete_reference(env, ref);
    return std::unexpected(
        BindingError::from_status(status, "Failed to get Buffer pointer and length"));
  }
  BufferHandle handle;
  handle.env_ = env;
  handle.ref_ = ref;
  if (data != nullptr && length != 0) {
    handle.data_ = static_cast<const std::uint8_t*>(data);
    handle.length_ = length;
  }
  handle.channel_ = current_release_channel(env);
  return handle;
}

void release_buffer(BufferHandle& handle) {
  handle.owned_.reset();
  handle.data_ = nullptr;
  handle.length_ = 0;
  if (handle.ref_ == nullptr) {
    handle.channel_.reset();
    return;
  }
  napi_env env = std::exchange(handle.env_, nullptr);
  napi_ref ref = std::exchange(handle.ref_, nullptr);
  std::shared_ptr<ReleaseChannel> channel = std::move(handle.channel_);

  if (t_mark.env == env) {
    // A closed channel means the environment is going away, and with it
    // every reference it made.
    if (channel && ReleaseChannelAccess::closed(*channel)) return;
    release_reference(env, ref, "Failed to unref Buffer reference in drop",
                      "Failed to delete Buffer reference in drop");
    return;
  }

  // Without a channel no other thread can reach the environment; the
  // reference then stays until the environment's teardown frees it.
  if (!channel) return;
  napi_status status = napi_ok;
  const bool posted = channel->while_open([&] {
    status = napi_call_threadsafe_function(ReleaseChannelAccess::function(*channel), ref,
                                           napi_tsfn_nonblocking);
  });
  if (!posted || status == napi_ok || status == napi_closing) return;
  refused_release(status);
}

void create_buffer_release_queue(napi_env env) {
  napi_value function = nullptr;
  napi_status status = napi_create_function(env, "custom_gc", 9, do_nothing, nullptr, &function);
  if (status != napi_ok) {
    throw_failure(env, status, "Create Custom GC Function in napi_register_module_v1 failed");
  }
  napi_value name = nullptr;
  status = napi_create_string_utf8(env, "CustomGC", 8, &name);
  if (status != napi_ok) {
    throw_failure(env, status, "Create async resource string in napi_register_module_v1");
  }
  napi_threadsafe_function release_function = nullptr;
  status = napi_create_threadsafe_function(env, function, nullptr, name, 0, 1, nullptr,
                                           finalize_release_channel, nullptr,
                                           release_on_javascript_thread, &release_function);
  if (status != napi_ok) {
    throw_failure(env, status,
                  "Create Custom GC threadsafe function in napi_register_module_v1 failed");
  }
  // Node.js aborts the process on a null thread-safe function here rather
  // than returning a status, so with none made there is nothing to unref.
  if (release_function == nullptr) return;
  status = napi_unref_threadsafe_function(env, release_function);
  if (status != napi_ok) {
    throw_failure(env, status,
                  "Unref Custom GC threadsafe function in napi_register_module_v1 failed");
  }

  auto channel = std::make_shared<ReleaseChannel>();
  ReleaseChannelAccess::set_function(*channel, release_function);
  ChannelTable& table = channel_table();
  std::lock_guard lock(table.mutex);
  table.channels[env].push_back(std::move(channel));
}

void mark_javascript_thread(napi_env env) {
  t_mark.env = env;
  t_mark.channel.reset();
  ChannelTable& table = channel_table();
  std::lock_guard lock(table.mutex);
  auto found = table.channels.find(env);
  if (found != table.channels.end() && !found->second.empty()) {
    t_mark.channel = found->second.back();
  }
}

std::shared_ptr<ReleaseChannel> current_release_channel(napi_env env) {
  return t_mark.env == env ? t_mark.channel : nullptr;
}

}  // namespace binding
