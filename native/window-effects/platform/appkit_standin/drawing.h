#pragma once
// Colours, paths and the current drawing context. There is no screen here:
// the context records what was drawn so it can be inspected.
#include <string>
#include <vector>

#include "appkit_standin/geometry.h"

namespace tirsano::appkit {

struct Color {
  std::string name;
  double red = 0, green = 0, blue = 0, alpha = 1;

  static Color black() { return {"black", 0, 0, 0, 1}; }
  // Becomes the fill colour of the current context.
  void set() const;
};

struct FillRecord {
  Rect rect;
  double x_radius = 0;
  double y_radius = 0;
  std::string color;
};

// What one drawing pass did, in order.
struct DrawingRecord {
  std::vector<FillRecord> fills;
};

class BezierPath {
 public:
  static BezierPath rounded_rect(Rect rect, double x_radius, double y_radius);
  // Fills with the current context's colour; outside a drawing pass it does
  // nothing, as drawing without a context does.
  void fill() const;

  Rect bounds() const { return rect_; }

 private:
  Rect rect_;
  double x_radius_ = 0;
  double y_radius_ = 0;
};

// Makes a recording context current on this thread for its lifetime.
class RecordingContext {
 public:
  RecordingContext();
  ~RecordingContext();
  RecordingContext(const RecordingContext&) = delete;
  RecordingContext& operator=(const RecordingContext&) = delete;

  const DrawingRecord& record() const { return record_; }

 private:
  friend struct Color;
  friend class BezierPath;
  RecordingContext* previous_;
  DrawingRecord record_;
  std::string fill_color_ = "black";
};

}  // namespace tirsano::appkit
