// Test-only Node module over the stand-in toolkit: makes windows' views
// (8-byte handle buffers, as the desktop shell passes them), shows their
// subviews, sets the system version and runs a mask's drawing handler.
#define NAPI_VERSION 8
#include <node_api.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "appkit_standin/appkit.h"

namespace {

namespace ak = tirsano::appkit;

napi_value fail(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}

napi_value number(napi_env env, double value) {
  napi_value v;
  napi_create_double(env, value, &v);
  return v;
}

napi_value string(napi_env env, const std::string& text) {
  napi_value v;
  napi_create_string_utf8(env, text.data(), text.size(), &v);
  return v;
}

napi_value boolean(napi_env env, bool value) {
  napi_value v;
  napi_get_boolean(env, value, &v);
  return v;
}

void put(napi_env env, napi_value object, const char* key, napi_value value) {
  napi_set_named_property(env, object, key, value);
}

napi_value object(napi_env env) {
  napi_value o;
  napi_create_object(env, &o);
  return o;
}

napi_value rect(napi_env env, ak::Rect r) {
  napi_value o = object(env);
  put(env, o, "x", number(env, r.x));
  put(env, o, "y", number(env, r.y));
  put(env, o, "width", number(env, r.width));
  put(env, o, "height", number(env, r.height));
  return o;
}

double get_number(napi_env env, napi_value from, const char* key) {
  napi_value v;
  double d = 0;
  if (napi_get_named_property(env, from, key, &v) == napi_ok) napi_get_value_double(env, v, &d);
  return d;
}

ak::Rect read_rect(napi_env env, napi_value from) {
  return {get_number(env, from, "x"), get_number(env, from, "y"), get_number(env, from, "width"),
          get_number(env, from, "height")};
}

napi_value handle_of(napi_env env, ak::View* view) {
  void* data;
  napi_value buffer;
  napi_create_buffer(env, 8, &data, &buffer);
  auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(view));
  std::memcpy(data, &address, 8);
  return buffer;
}

ak::View* view_of(napi_env env, napi_value handle) {
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_buffer_info(env, handle, &data, &length) != napi_ok || length < 8) return nullptr;
  std::uint64_t address;
  std::memcpy(&address, data, 8);
  return reinterpret_cast<ak::View*>(static_cast<std::uintptr_t>(address));
}

template <size_t N>
size_t args(napi_env env, napi_callback_info info, napi_value (&argv)[N]) {
  size_t argc = N;
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  return argc;
}

napi_value describe(napi_env env, ak::View* view) {
  napi_value o = object(env);
  put(env, o, "id", number(env, static_cast<double>(view->serial())));
  put(env, o, "className", string(env, view->class_name()));
  put(env, o, "identifier", string(env, view->identifier()));
  put(env, o, "frame", rect(env, view->frame()));
  put(env, o, "bounds", rect(env, view->bounds()));
  put(env, o, "autoresizingMask", number(env, view->autoresizing_mask()));
  put(env, o, "retainCount", number(env, view->retain_count()));
  if (ak::Appearance* appearance = view->appearance()) {
    napi_value a = object(env);
    put(env, a, "id", number(env, static_cast<double>(appearance->serial())));
    put(env, a, "name", string(env, appearance->name()));
    put(env, o, "appearance", a);
  }
  if (auto* glass = dynamic_cast<ak::GlassEffectView*>(view)) {
    put(env, o, "style", number(env, static_cast<int>(glass->style())));
    put(env, o, "cornerRadius", number(env, glass->corner_radius()));
  }
  if (auto* effect = dynamic_cast<ak::VisualEffectView*>(view)) {
    put(env, o, "material", number(env, static_cast<int>(effect->material())));
    put(env, o, "blendingMode", number(env, static_cast<int>(effect->blending_mode())));
    put(env, o, "state", number(env, static_cast<int>(effect->state())));
    if (ak::Image* image = effect->mask_image()) {
      napi_value m = object(env);
      put(env, m, "id", number(env, static_cast<double>(image->serial())));
      put(env, m, "width", number(env, image->size().width));
      put(env, m, "height", number(env, image->size().height));
      put(env, m, "flipped", boolean(env, image->is_flipped()));
      put(env, m, "hasDrawingHandler", boolean(env, image->has_drawing_handler()));
      ak::EdgeInsets insets = image->cap_insets();
      napi_value i = object(env);
      put(env, i, "top", number(env, insets.top));
      put(env, i, "left", number(env, insets.left));
      put(env, i, "bottom", number(env, insets.bottom));
      put(env, i, "right", number(env, insets.right));
      put(env, m, "capInsets", i);
      put(env, m, "resizingMode", number(env, static_cast<int>(image->resizing_mode())));
      put(env, m, "retainCount", number(env, image->retain_count()));
      put(env, o, "mask", m);
    }
  }
  // Raw pointers, so the walk's own references do not show in the counts;
  // the view still owns each child.
  std::vector<ak::View*> children;
  for (const ak::Ref<ak::View>& child : view->subviews()) children.push_back(child.get());
  napi_value list;
  napi_create_array_with_length(env, children.size(), &list);
  for (size_t i = 0; i < children.size(); ++i) napi_set_element(env, list, i, describe(env, children[i]));
  put(env, o, "subviews", list);
  return o;
}

// createWindowView({x, y, width, height}) -> handle; the caller owns the
// window's reference until releaseWindowView.
napi_value create_window_view(napi_env env, napi_callback_info info) {
  napi_value argv[1] = {nullptr};
  ak::Rect frame{0, 0, 800, 600};
  if (args(env, info, argv) >= 1) frame = read_rect(env, argv[0]);
  return handle_of(env, ak::make<ak::View>(frame).detach());
}

napi_value release_window_view(napi_env env, napi_callback_info info) {
  napi_value argv[1] = {nullptr};
  args(env, info, argv);
  ak::View* view = view_of(env, argv[0]);
  if (!view) return fail(env, "not a view handle");
  view->release();
  return nullptr;
}

// addSubview(parent, identifier?) -> handle of a plain view now owned by parent.
napi_value add_subview(napi_env env, napi_callback_info info) {
  napi_value argv[2] = {nullptr, nullptr};
  size_t argc = args(env, info, argv);
  ak::View* parent = view_of(env, argv[0]);
  if (!parent) return fail(env, "not a view handle");
  ak::Ref<ak::View> child = ak::make<ak::View>(parent->bounds());
  napi_valuetype type = napi_undefined;
  if (argc >= 2) napi_typeof(env, argv[1], &type);
  if (type == napi_string) {
    char text[256];
    size_t length = 0;
    napi_get_value_string_utf8(env, argv[1], text, sizeof text, &length);
    child->set_identifier(std::string(text, length));
  }
  parent->add_subview(child.get());
  return handle_of(env, child.get());
}

napi_value describe_view(napi_env env, napi_callback_info info) {
  napi_value argv[1] = {nullptr};
  args(env, info, argv);
  ak::View* view = view_of(env, argv[0]);
  if (!view) return fail(env, "not a view handle");
  return describe(env, view);
}

napi_value is_alive(napi_env env, napi_callback_info info) {
  napi_value argv[1] = {nullptr};
  args(env, info, argv);
  double serial = 0;
  napi_get_value_double(env, argv[0], &serial);
  return boolean(env, ak::find_live_object(static_cast<std::uint64_t>(serial)) != nullptr);
}

napi_value live_object_count(napi_env env, napi_callback_info) {
  return number(env, static_cast<double>(ak::live_object_count()));
}

napi_value set_system_version(napi_env env, napi_callback_info info) {
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  size_t argc = args(env, info, argv);
  double parts[3] = {0, 0, 0};
  for (size_t i = 0; i < argc && i < 3; ++i) napi_get_value_double(env, argv[i], &parts[i]);
  ak::set_operating_system_version(
      {static_cast<long>(parts[0]), static_cast<long>(parts[1]), static_cast<long>(parts[2])});
  return nullptr;
}

// drawMask(effectViewId, rect) -> {ok, fills: [{rect, xRadius, yRadius, color}]}
napi_value draw_mask(napi_env env, napi_callback_info info) {
  napi_value argv[2] = {nullptr, nullptr};
  if (args(env, info, argv) < 2) return fail(env, "drawMask(viewId, rect)");
  double serial = 0;
  napi_get_value_double(env, argv[0], &serial);
  auto* effect = dynamic_cast<ak::VisualEffectView*>(ak::find_live_object(static_cast<std::uint64_t>(serial)));
  if (!effect || !effect->mask_image()) return fail(env, "no live effect view with a mask");
  ak::Image::DrawResult result = effect->mask_image()->draw(read_rect(env, argv[1]));

  napi_value o = object(env);
  put(env, o, "ok", boolean(env, result.ok));
  napi_value fills;
  napi_create_array_with_length(env, result.record.fills.size(), &fills);
  for (size_t i = 0; i < result.record.fills.size(); ++i) {
    const ak::FillRecord& f = result.record.fills[i];
    napi_value fo = object(env);
    put(env, fo, "rect", rect(env, f.rect));
    put(env, fo, "xRadius", number(env, f.x_radius));
    put(env, fo, "yRadius", number(env, f.y_radius));
    put(env, fo, "color", string(env, f.color));
    napi_set_element(env, fills, i, fo);
  }
  put(env, o, "fills", fills);
  return o;
}

}  // namespace

NAPI_MODULE_INIT() {
  const napi_property_descriptor methods[] = {
      {"createWindowView", nullptr, create_window_view, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"releaseWindowView", nullptr, release_window_view, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addSubview", nullptr, add_subview, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"describeView", nullptr, describe_view, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"isAlive", nullptr, is_alive, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"liveObjectCount", nullptr, live_object_count, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setSystemVersion", nullptr, set_system_version, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"drawMask", nullptr, draw_mask, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  napi_define_properties(env, exports, sizeof methods / sizeof methods[0], methods);
  return exports;
}
