#pragma once
// Views: an ordered list of subviews (index 0 rearmost) that the superview
// retains, identifiers, frames and autoresizing masks, and the two effect
// views a backdrop is made of.
#include <string>
#include <vector>

#include "appkit_standin/appearance.h"
#include "appkit_standin/geometry.h"
#include "appkit_standin/image.h"
#include "appkit_standin/object.h"

namespace tirsano::appkit {

// Autoresizing mask bits.
inline constexpr unsigned view_width_sizable = 2;
inline constexpr unsigned view_height_sizable = 16;

enum class WindowOrderingMode : int { below = -1, out = 0, above = 1 };

class View : public Object {
 public:
  explicit View(Rect frame = {});

  virtual const char* class_name() const { return "View"; }

  Rect frame() const { return frame_; }
  void set_frame(Rect frame) { frame_ = frame; }
  // The view's own coordinates: its frame's size at the origin.
  Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }

  const std::string& identifier() const { return identifier_; }
  void set_identifier(std::string identifier) { identifier_ = std::move(identifier); }

  unsigned autoresizing_mask() const { return autoresizing_mask_; }
  void set_autoresizing_mask(unsigned mask) { autoresizing_mask_ = mask; }

  // Retained by the view once set.
  Appearance* appearance() const { return appearance_.get(); }
  void set_appearance(Appearance* appearance) { appearance_ = Ref<Appearance>::retain(appearance); }

  // A copy that keeps every subview alive while the caller walks it, even if
  // the walk removes them.
  std::vector<Ref<View>> subviews() const;
  View* superview() const { return superview_; }

  // Moves the view here (out of any other superview), below or above every
  // subview, or next to relative_to when that is one of them.
  void add_subview(View* view, WindowOrderingMode place = WindowOrderingMode::above, View* relative_to = nullptr);
  void remove_from_superview();

 protected:
  ~View() override;

 private:
  Rect frame_;
  std::string identifier_;
  unsigned autoresizing_mask_ = 0;
  Ref<Appearance> appearance_;
  std::vector<View*> subviews_;  // each holds one reference
  View* superview_ = nullptr;    // not retained: the superview owns us
};

enum class GlassEffectViewStyle : int { regular = 0, clear = 1 };

class GlassEffectView : public View {
 public:
  using View::View;
  const char* class_name() const override { return "GlassEffectView"; }

  GlassEffectViewStyle style() const { return style_; }
  void set_style(GlassEffectViewStyle style) { style_ = style; }
  double corner_radius() const { return corner_radius_; }
  void set_corner_radius(double radius) { corner_radius_ = radius; }

 private:
  GlassEffectViewStyle style_ = GlassEffectViewStyle::regular;
  double corner_radius_ = 0;
};

enum class VisualEffectMaterial : int { appearance_based = 0, hud_window = 13 };
enum class VisualEffectBlendingMode : int { behind_window = 0, within_window = 1 };
enum class VisualEffectState : int { follows_window_active_state = 0, active = 1, inactive = 2 };

class VisualEffectView : public View {
 public:
  using View::View;
  const char* class_name() const override { return "VisualEffectView"; }

  VisualEffectMaterial material() const { return material_; }
  void set_material(VisualEffectMaterial material) { material_ = material; }
  VisualEffectBlendingMode blending_mode() const { return blending_mode_; }
  void set_blending_mode(VisualEffectBlendingMode mode) { blending_mode_ = mode; }
  VisualEffectState state() const { return state_; }
  void set_state(VisualEffectState state) { state_ = state; }

  // Retained by the view once set.
  Image* mask_image() const { return mask_image_.get(); }
  void set_mask_image(Image* image) { mask_image_ = Ref<Image>::retain(image); }

 private:
  VisualEffectMaterial material_ = VisualEffectMaterial::appearance_based;
  VisualEffectBlendingMode blending_mode_ = VisualEffectBlendingMode::behind_window;
  VisualEffectState state_ = VisualEffectState::follows_window_active_state;
  Ref<Image> mask_image_;
};

}  // namespace tirsano::appkit
