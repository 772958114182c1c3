// BindingError: a failure on its way to JavaScript, a Node-API status and a
// reason; rarely also a JavaScript exception that it holds (and that
// exception's cause). Also the rules that turn it into a JavaScript Error,
// thrown (throw_binding_error) or carried by a rejection
// (binding_error_to_js).
//
// JavaScript-thread only, except that plain errors (no held value) may be
// made and moved on any thread.
#pragma once

#include <node_api.h>

#include <memory>
#include <string>
#include <string_view>

namespace binding {

struct BindingError {
  int status = napi_generic_failure;  // 1..22 as Node-API gave it, anything else 1024
  std::string reason;

  // Only for failures made from a JavaScript exception.
  napi_env env = nullptr;
  napi_ref held = nullptr;                 // count 1
  std::unique_ptr<BindingError> cause;

  BindingError() = default;
  BindingError(int s, std::string r) : status(normalize_status(s)), reason(std::move(r)) {}
  BindingError(BindingError&&) noexcept;
  BindingError& operator=(BindingError&&) noexcept;
  ~BindingError();  // a held reference is deleted (JavaScript thread only)

  static int normalize_status(int s) { return (s >= 1 && s <= 22) ? s : (s == 0 ? 0 : 1024); }
  // A failure of a Node-API step: the step's status and the reason.
  static BindingError from_status(napi_status s, std::string reason) {
    return BindingError(static_cast<int>(s), std::move(reason));
  }
  // The failure made from a thrown JavaScript value (held, with its cause),
  // or "Create Error reference failed" when Node-API refuses to hold it.
  static BindingError from_exception(napi_env env, napi_value exception);
};

std::string_view status_name(int status);
// "StatusName, reason", or the name alone when the reason is empty.
std::string describe_binding_error(const BindingError& error);

napi_value binding_error_to_js(napi_env env, BindingError error);
void throw_binding_error(napi_env env, BindingError error);

}  // namespace binding
