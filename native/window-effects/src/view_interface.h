#pragma once
// The few toolkit calls the backdrop logic makes, behind one seam: each
// platform build supplies one implementation of these declarations.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tirsano::window_effects {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// One counted reference to a toolkit object (view, image, appearance);
// copying retains, destruction releases.
class ObjectRef {
 public:
  ObjectRef() = default;
  // Takes over a reference the caller already owns.
  static ObjectRef adopt(void* object);
  static ObjectRef retain(void* object);

  ObjectRef(const ObjectRef& other);
  ObjectRef(ObjectRef&& other) noexcept;
  ObjectRef& operator=(ObjectRef other) noexcept;
  ~ObjectRef();

  void* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  void* object_ = nullptr;
};

namespace views {

// The view at a caller-given address, held for as long as the reference
// lives. The address cannot be checked: it must name a live view.
ObjectRef view_at(std::uintptr_t address);

std::vector<ObjectRef> subviews_copy(const ObjectRef& view);
std::string identifier(const ObjectRef& view);
void set_identifier(const ObjectRef& view, std::string_view identifier);
Rect bounds(const ObjectRef& view);
void set_frame(const ObjectRef& view, Rect frame);
void set_autoresizing_mask(const ObjectRef& view, unsigned mask);
void set_appearance(const ObjectRef& view, const ObjectRef& appearance);
// place: -1 below, 1 above; relative_to may be empty.
void add_subview(const ObjectRef& view, const ObjectRef& subview, int place, const ObjectRef& relative_to);
void remove_from_superview(const ObjectRef& view);

bool system_at_least(long major, long minor, long patch);

ObjectRef new_glass_view();
void set_glass_style(const ObjectRef& glass, int style);
void set_glass_corner_radius(const ObjectRef& glass, double radius);
ObjectRef appearance_named(std::string_view name);

ObjectRef new_visual_effect_view();
void set_effect_material(const ObjectRef& effect, int material);
void set_effect_blending_mode(const ObjectRef& effect, int mode);
void set_effect_state(const ObjectRef& effect, int state);
void set_effect_mask_image(const ObjectRef& effect, const ObjectRef& image);

// handler draws into the rectangle it is asked for and reports success.
ObjectRef new_image(double width, double height, bool flipped, std::function<bool(Rect)> handler);
void set_image_cap_insets(const ObjectRef& image, double top, double left, double bottom, double right);
void set_image_resizing_mode(const ObjectRef& image, int mode);

// Drawing, valid inside an image's handler.
void set_fill_black();
void fill_rounded_rect(Rect rect, double x_radius, double y_radius);

}  // namespace views
}  // namespace tirsano::window_effects
