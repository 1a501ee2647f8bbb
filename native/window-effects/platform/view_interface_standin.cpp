// The view seam over the stand-in toolkit (builds without the real one).
#include <utility>

#include "appkit_standin/appkit.h"
#include "view_interface.h"

namespace tirsano::window_effects {

namespace ak = tirsano::appkit;

ObjectRef ObjectRef::adopt(void* object) {
  ObjectRef ref;
  ref.object_ = object;
  return ref;
}

ObjectRef ObjectRef::retain(void* object) {
  if (object) static_cast<ak::Object*>(object)->retain();
  return adopt(object);
}

ObjectRef::ObjectRef(const ObjectRef& other) : object_(other.object_) {
  if (object_) static_cast<ak::Object*>(object_)->retain();
}

ObjectRef::ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

ObjectRef& ObjectRef::operator=(ObjectRef other) noexcept {
  std::swap(object_, other.object_);
  return *this;
}

ObjectRef::~ObjectRef() {
  if (object_) static_cast<ak::Object*>(object_)->release();
}

namespace views {
namespace {

// Every object crosses the seam as an Object*, so casting back is sound.
template <class T>
T* as(const ObjectRef& ref) {
  return dynamic_cast<T*>(static_cast<ak::Object*>(ref.get()));
}

// Hands a new object's creation reference over to the seam.
template <class T>
ObjectRef adopt(ak::Ref<T> ref) {
  return ObjectRef::adopt(static_cast<ak::Object*>(ref.detach()));
}

}  // namespace

ObjectRef view_at(std::uintptr_t address) {
  auto* view = reinterpret_cast<ak::View*>(address);
  return ObjectRef::retain(static_cast<ak::Object*>(view));
}

std::vector<ObjectRef> subviews_copy(const ObjectRef& view) {
  std::vector<ObjectRef> copy;
  if (auto* v = as<ak::View>(view)) {
    for (const ak::Ref<ak::View>& child : v->subviews()) copy.push_back(ObjectRef::retain(static_cast<ak::Object*>(child.get())));
  }
  return copy;
}

std::string identifier(const ObjectRef& view) {
  auto* v = as<ak::View>(view);
  return v ? v->identifier() : std::string();
}

void set_identifier(const ObjectRef& view, std::string_view identifier) {
  if (auto* v = as<ak::View>(view)) v->set_identifier(std::string(identifier));
}

Rect bounds(const ObjectRef& view) {
  auto* v = as<ak::View>(view);
  if (!v) return {};
  ak::Rect b = v->bounds();
  return {b.x, b.y, b.width, b.height};
}

void set_frame(const ObjectRef& view, Rect frame) {
  if (auto* v = as<ak::View>(view)) v->set_frame({frame.x, frame.y, frame.width, frame.height});
}

void set_autoresizing_mask(const ObjectRef& view, unsigned mask) {
  if (auto* v = as<ak::View>(view)) v->set_autoresizing_mask(mask);
}

void set_appearance(const ObjectRef& view, const ObjectRef& appearance) {
  if (auto* v = as<ak::View>(view)) v->set_appearance(as<ak::Appearance>(appearance));
}

void add_subview(const ObjectRef& view, const ObjectRef& subview, int place, const ObjectRef& relative_to) {
  auto* parent = as<ak::View>(view);
  auto* child = as<ak::View>(subview);
  if (parent && child) parent->add_subview(child, static_cast<ak::WindowOrderingMode>(place), as<ak::View>(relative_to));
}

void remove_from_superview(const ObjectRef& view) {
  if (auto* v = as<ak::View>(view)) v->remove_from_superview();
}

bool system_at_least(long major, long minor, long patch) {
  return ak::is_operating_system_at_least({major, minor, patch});
}

ObjectRef new_glass_view() { return adopt(ak::make<ak::GlassEffectView>()); }

void set_glass_style(const ObjectRef& glass, int style) {
  if (auto* g = as<ak::GlassEffectView>(glass)) g->set_style(static_cast<ak::GlassEffectViewStyle>(style));
}

void set_glass_corner_radius(const ObjectRef& glass, double radius) {
  if (auto* g = as<ak::GlassEffectView>(glass)) g->set_corner_radius(radius);
}

ObjectRef appearance_named(std::string_view name) { return adopt(ak::Appearance::named(name)); }

ObjectRef new_visual_effect_view() { return adopt(ak::make<ak::VisualEffectView>()); }

void set_effect_material(const ObjectRef& effect, int material) {
  if (auto* e = as<ak::VisualEffectView>(effect)) e->set_material(static_cast<ak::VisualEffectMaterial>(material));
}

void set_effect_blending_mode(const ObjectRef& effect, int mode) {
  if (auto* e = as<ak::VisualEffectView>(effect)) e->set_blending_mode(static_cast<ak::VisualEffectBlendingMode>(mode));
}

void set_effect_state(const ObjectRef& effect, int state) {
  if (auto* e = as<ak::VisualEffectView>(effect)) e->set_state(static_cast<ak::VisualEffectState>(state));
}

void set_effect_mask_image(const ObjectRef& effect, const ObjectRef& image) {
  if (auto* e = as<ak::VisualEffectView>(effect)) e->set_mask_image(as<ak::Image>(image));
}

ObjectRef new_image(double width, double height, bool flipped, std::function<bool(Rect)> handler) {
  auto draw = [handler = std::move(handler)](ak::Rect r) { return handler({r.x, r.y, r.width, r.height}); };
  return adopt(ak::make<ak::Image>(ak::Size{width, height}, flipped, std::move(draw)));
}

void set_image_cap_insets(const ObjectRef& image, double top, double left, double bottom, double right) {
  if (auto* i = as<ak::Image>(image)) i->set_cap_insets({top, left, bottom, right});
}

void set_image_resizing_mode(const ObjectRef& image, int mode) {
  if (auto* i = as<ak::Image>(image)) i->set_resizing_mode(static_cast<ak::ImageResizingMode>(mode));
}

void set_fill_black() { ak::Color::black().set(); }

void fill_rounded_rect(Rect rect, double x_radius, double y_radius) {
  ak::BezierPath::rounded_rect({rect.x, rect.y, rect.width, rect.height}, x_radius, y_radius).fill();
}

}  // namespace views
}  // namespace tirsano::window_effects
