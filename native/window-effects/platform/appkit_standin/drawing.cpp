#include "appkit_standin/drawing.h"

namespace tirsano::appkit {
namespace {

thread_local RecordingContext* current_context = nullptr;

}  // namespace

void Color::set() const {
  if (current_context) current_context->fill_color_ = name;
}

BezierPath BezierPath::rounded_rect(Rect rect, double x_radius, double y_radius) {
  BezierPath path;
  path.rect_ = rect;
  path.x_radius_ = x_radius;
  path.y_radius_ = y_radius;
  return path;
}

void BezierPath::fill() const {
  if (!current_context) return;
  current_context->record_.fills.push_back({rect_, x_radius_, y_radius_, current_context->fill_color_});
}

RecordingContext::RecordingContext() : previous_(current_context) { current_context = this; }

RecordingContext::~RecordingContext() { current_context = previous_; }

}  // namespace tirsano::appkit
