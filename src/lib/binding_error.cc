// BindingError and the two ways it reaches JavaScript: thrown at once on the
// JavaScript thread, or turned into the Error value that rejects a promise.
#include "binding_error.h"

#include <array>
#include <utility>

#include "js_args.h"

namespace binding {
namespace {

// A thrown value whose `cause` chain loops back on itself (`e.cause = e`)
// would otherwise be followed for ever; past this depth the chain is cut.
constexpr int kCauseDepthLimit = 16;

constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

// Drops the exception that a failed probe of a thrown value left behind, so
// that only the value being reported reaches the caller.
void clear_pending_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// The value's string form, as String(value) gives it; empty when that throws
// (a Symbol, an object whose toString throws).
std::string string_form(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) {
    clear_pending_exception(env);
    return {};
  }
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, text, nullptr, 0, &length) != napi_ok) return {};
  std::string result;
  if (read_utf8(env, text, length, result) != napi_ok) return {};
  return result;
}

// The `cause` property of a thrown value, read through its object wrapper;
// nullptr when reading it fails (the failure is dropped with its exception).
napi_value cause_of(napi_env env, napi_value value) {
  napi_value object = nullptr;
  if (napi_coerce_to_object(env, value, &object) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  napi_value cause = nullptr;
  if (napi_get_named_property(env, object, "cause", &cause) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return cause;
}

BindingError error_from_exception(napi_env env, napi_value exception, int depth) {
  napi_ref held = nullptr;
  napi_status status = napi_create_reference(env, exception, 1, &held);
  if (status != napi_ok) {
    return BindingError::from_status(status, "Create Error reference failed");
  }
  BindingError error(napi_generic_failure, std::string());
  error.env = env;
  error.held = held;
  if (depth < kCauseDepthLimit) {
    if (napi_value cause = cause_of(env, exception)) {
      error.cause = std::make_unique<BindingError>(error_from_exception(env, cause, depth + 1));
    }
  }
  error.reason = string_form(env, exception);
  return error;
}

// Takes the held value out of the error, giving up the error's reference.
napi_value take_held_value(BindingError& error) {
  napi_value value = nullptr;
  napi_get_reference_value(error.env, error.held, &value);
  std::uint32_t count = 0;
  if (napi_reference_unref(error.env, error.held, &count) == napi_ok && count == 0) {
    napi_delete_reference(error.env, error.held);
  }
  error.held = nullptr;
  return value;
}

void fatal(const char* message) {
  napi_fatal_error("throw_binding_error", NAPI_AUTO_LENGTH, message, NAPI_AUTO_LENGTH);
}

}  // namespace

BindingError::BindingError(BindingError&& other) noexcept
    : status(other.status),
      reason(std::move(other.reason)),
      env(std::exchange(other.env, nullptr)),
      held(std::exchange(other.held, nullptr)),
      cause(std::move(other.cause)) {}

BindingError& BindingError::operator=(BindingError&& other) noexcept {
  if (this != &other) {
    if (held != nullptr) napi_delete_reference(env, held);
    status = other.status;
    reason = std::move(other.reason);
    env = std::exchange(other.env, nullptr);
    held = std::exchange(other.held, nullptr);
    cause = std::move(other.cause);
  }
  return *this;
}

BindingError::~BindingError() {
  if (held != nullptr) napi_delete_reference(env, held);
}

BindingError BindingError::from_exception(napi_env env, napi_value exception) {
  return error_from_exception(env, exception, 0);
}

std::string_view status_name(int status) {
  if (status >= 0 && status < static_cast<int>(kStatusNames.size())) {
    return kStatusNames[static_cast<std::size_t>(status)];
  }
  return "Unknown";
}

std::string describe_binding_error(const BindingError& error) {
  std::string text(status_name(error.status));
  if (!error.reason.empty()) {
    text += ", ";
    text += error.reason;
  }
  return text;
}

napi_value binding_error_to_js(napi_env env, BindingError error) {
  if (error.held != nullptr) {
    napi_value value = take_held_value(error);
    bool is_error = false;
    if (value != nullptr && napi_is_error(env, value, &is_error) == napi_ok && is_error) {
      return value;
    }
  }

  const std::string_view name = status_name(error.status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value result = nullptr;
  napi_create_string_utf8(env, name.data(), name.size(), &code);
  napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message);
  napi_create_error(env, code, message, &result);

  if (result != nullptr && error.cause) {
    BindingError& cause = *error.cause;
    napi_value cause_value =
        cause.held != nullptr ? take_held_value(cause) : binding_error_to_js(env, std::move(cause));
    if (cause_value != nullptr) napi_set_named_property(env, result, "cause", cause_value);
  }
  return result;
}

void throw_binding_error(napi_env env, BindingError error) {
  if (error.status == napi_pending_exception) return;

  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) {
    fatal("Failed to ask Node-API whether an exception is pending");
  }
  if (pending) {
    // The exception that made the step fail says more than our own text.
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      fatal("Failed to take the pending exception from Node-API");
    }
    napi_throw(env, exception);
    return;
  }
  napi_throw(env, binding_error_to_js(env, std::move(error)));
}

}  // namespace binding
