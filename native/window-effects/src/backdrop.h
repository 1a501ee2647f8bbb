#pragma once
// Puts one effect view behind all the content of a window's view, and takes
// it away again. No state is kept: the backdrop is found by its identifier.
#include <cstdint>
#include <optional>
#include <string_view>

#include "view_interface.h"

namespace tirsano::window_effects {

inline constexpr std::string_view backdrop_identifier = "tirsano-window-backdrop";

// Toolkit settings, by the toolkit's own values.
inline constexpr int glass_style_regular = 0;
inline constexpr std::string_view appearance_name_dark_aqua = "NSAppearanceNameDarkAqua";
inline constexpr int material_hud_window = 13;
inline constexpr int blending_mode_behind_window = 0;
inline constexpr int effect_state_active = 1;
inline constexpr int image_resizing_mode_stretch = 1;
inline constexpr unsigned autoresizing_width_and_height = 2 | 16;
inline constexpr int window_below = -1;

enum class BackdropKind { glass, blur };

std::string_view kind_name(BackdropKind kind);

// Glass where the system has it (26.0 and later), else blur; the same test
// chooses the view apply_backdrop adds.
BackdropKind backdrop_kind();

// Replaces any earlier backdrop of the view; nothing when there is no view.
std::optional<BackdropKind> apply_backdrop(const ObjectRef& view, double radius);

// Removes every direct subview bearing the backdrop identifier.
void remove_backdrop_view(const ObjectRef& view);

// (2r+1)-point square with corner arcs of radius r around a 1-point centre,
// capped so that stretching keeps the corners: rounded corners at any size.
ObjectRef rounded_mask(double radius);

}  // namespace tirsano::window_effects
