#include "appkit_standin/image.h"

#include <utility>

namespace tirsano::appkit {

Image::Image(Size size, bool flipped, DrawingHandler handler)
    : size_(size), flipped_(flipped), handler_(std::move(handler)) {}

Image::DrawResult Image::draw(Rect destination) const {
  DrawResult result;
  if (!handler_) return result;
  RecordingContext context;
  result.ok = handler_(destination);
  result.record = context.record();
  return result;
}

}  // namespace tirsano::appkit
