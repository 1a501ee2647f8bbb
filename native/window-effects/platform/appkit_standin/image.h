#pragma once
// Images drawn on demand by a handler, with the cap insets and resizing mode
// that decide how the image stretches.
#include <functional>

#include "appkit_standin/drawing.h"
#include "appkit_standin/geometry.h"
#include "appkit_standin/object.h"

namespace tirsano::appkit {

enum class ImageResizingMode : int { tile = 0, stretch = 1 };

class Image : public Object {
 public:
  // Draws into the rectangle it is given; false means drawing failed.
  using DrawingHandler = std::function<bool(Rect)>;

  Image(Size size, bool flipped, DrawingHandler handler);

  Size size() const { return size_; }
  bool is_flipped() const { return flipped_; }
  bool has_drawing_handler() const { return static_cast<bool>(handler_); }

  EdgeInsets cap_insets() const { return cap_insets_; }
  void set_cap_insets(EdgeInsets insets) { cap_insets_ = insets; }
  ImageResizingMode resizing_mode() const { return resizing_mode_; }
  void set_resizing_mode(ImageResizingMode mode) { resizing_mode_ = mode; }

  struct DrawResult {
    bool ok = false;
    DrawingRecord record;
  };
  // Runs the handler once in a fresh recording context.
  DrawResult draw(Rect destination) const;

 private:
  Size size_;
  bool flipped_;
  DrawingHandler handler_;
  EdgeInsets cap_insets_;
  ImageResizingMode resizing_mode_ = ImageResizingMode::tile;
};

}  // namespace tirsano::appkit
