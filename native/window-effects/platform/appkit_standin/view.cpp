#include "appkit_standin/view.h"

#include <algorithm>

namespace tirsano::appkit {

View::View(Rect frame) : frame_(frame) {}

View::~View() {
  for (View* child : subviews_) {
    child->superview_ = nullptr;
    child->release();
  }
}

std::vector<Ref<View>> View::subviews() const {
  std::vector<Ref<View>> copy;
  copy.reserve(subviews_.size());
  for (View* child : subviews_) copy.push_back(Ref<View>::retain(child));
  return copy;
}

void View::add_subview(View* view, WindowOrderingMode place, View* relative_to) {
  if (!view || view == this) return;
  // Our reference taken before leaving the old superview, which may hold the last one.
  view->retain();
  view->remove_from_superview();

  auto position = place == WindowOrderingMode::below ? subviews_.begin() : subviews_.end();
  auto relative = std::find(subviews_.begin(), subviews_.end(), relative_to);
  if (relative_to && relative != subviews_.end()) {
    position = place == WindowOrderingMode::below ? relative : relative + 1;
  }
  subviews_.insert(position, view);
  view->superview_ = this;
}

void View::remove_from_superview() {
  View* parent = superview_;
  if (!parent) return;
  auto it = std::find(parent->subviews_.begin(), parent->subviews_.end(), this);
  if (it != parent->subviews_.end()) parent->subviews_.erase(it);
  superview_ = nullptr;
  release();
}

}  // namespace tirsano::appkit
