#include "backdrop.h"

namespace tirsano::window_effects {

std::string_view kind_name(BackdropKind kind) { return kind == BackdropKind::glass ? "glass" : "blur"; }

BackdropKind backdrop_kind() {
  return views::system_at_least(26, 0, 0) ? BackdropKind::glass : BackdropKind::blur;
}

ObjectRef rounded_mask(double radius) {
  double side = radius * 2 + 1;
  ObjectRef image = views::new_image(side, side, false, [radius](Rect rect) {
    views::set_fill_black();
    views::fill_rounded_rect(rect, radius, radius);
    return true;
  });
  views::set_image_cap_insets(image, radius, radius, radius, radius);
  views::set_image_resizing_mode(image, image_resizing_mode_stretch);
  return image;
}

void remove_backdrop_view(const ObjectRef& view) {
  // A copy, since removing changes the view's own list.
  for (const ObjectRef& subview : views::subviews_copy(view)) {
    if (views::identifier(subview) == backdrop_identifier) views::remove_from_superview(subview);
  }
}

std::optional<BackdropKind> apply_backdrop(const ObjectRef& view, double radius) {
  if (!view) return std::nullopt;
  remove_backdrop_view(view);

  BackdropKind kind = backdrop_kind();
  ObjectRef backdrop;
  if (kind == BackdropKind::glass) {
    backdrop = views::new_glass_view();
    views::set_glass_style(backdrop, glass_style_regular);
    views::set_glass_corner_radius(backdrop, radius);
    views::set_appearance(backdrop, views::appearance_named(appearance_name_dark_aqua));
  } else {
    backdrop = views::new_visual_effect_view();
    views::set_effect_material(backdrop, material_hud_window);
    views::set_effect_blending_mode(backdrop, blending_mode_behind_window);
    views::set_effect_state(backdrop, effect_state_active);
    views::set_effect_mask_image(backdrop, rounded_mask(radius));
  }
  views::set_identifier(backdrop, backdrop_identifier);
  views::set_frame(backdrop, views::bounds(view));
  views::set_autoresizing_mask(backdrop, autoresizing_width_and_height);
  // Below every existing subview: behind all the window's content.
  views::add_subview(view, backdrop, window_below, ObjectRef());
  return kind;
}

}  // namespace tirsano::window_effects
