// The add-on's face to JavaScript. Nothing here throws: an unusable handle
// gives null (applyBackdrop) or nothing (removeBackdrop).
#define NAPI_VERSION 8
#include <node_api.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "backdrop.h"

namespace tirsano::window_effects {
namespace {

// The view whose address the first 8 bytes of a buffer hold, held for the
// call; empty for anything else (no argument, not a buffer, too short, 0).
ObjectRef read_handle(napi_env env, size_t argc, napi_value handle) {
  if (argc < 1) return {};
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_buffer_info(env, handle, &data, &length) != napi_ok || !data || length < 8) return {};
  std::uint64_t address = 0;
  std::memcpy(&address, data, sizeof address);
  if (address == 0) return {};
  return views::view_at(static_cast<std::uintptr_t>(address));
}

napi_value make_string(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &value);
  return value;
}

napi_value apply_backdrop_call(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);

  ObjectRef view = read_handle(env, argc, argv[0]);
  double radius = 0;
  if (argc >= 2 && napi_get_value_double(env, argv[1], &radius) != napi_ok) radius = 0;

  std::optional<BackdropKind> kind = apply_backdrop(view, radius);
  if (!kind) {
    napi_value null_value = nullptr;
    napi_get_null(env, &null_value);
    return null_value;
  }
  return make_string(env, kind_name(*kind));
}

napi_value remove_backdrop_call(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (ObjectRef view = read_handle(env, argc, argv[0])) remove_backdrop_view(view);
  return nullptr;  // undefined
}

napi_value backdrop_kind_call(napi_env env, napi_callback_info) { return make_string(env, kind_name(backdrop_kind())); }

}  // namespace
}  // namespace tirsano::window_effects

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace tirsano::window_effects;
  const napi_property_descriptor methods[] = {
      {"applyBackdrop", nullptr, apply_backdrop_call, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"removeBackdrop", nullptr, remove_backdrop_call, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"backdropKind", nullptr, backdrop_kind_call, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof methods / sizeof methods[0], methods);
  return exports;
}

}  // extern "C"
