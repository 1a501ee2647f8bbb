#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "appkit_standin/appkit.h"

namespace ak = tirsano::appkit;

namespace {

std::vector<std::string> identifiers(const ak::View& view) {
  std::vector<std::string> out;
  for (const auto& child : view.subviews()) out.push_back(child->identifier());
  return out;
}

// A subview owned by parent alone; returns its serial.
std::uint64_t add_named(ak::View& parent, const std::string& id, ak::WindowOrderingMode place = ak::WindowOrderingMode::above,
                        ak::View* relative_to = nullptr) {
  auto child = ak::make<ak::View>();
  child->set_identifier(id);
  parent.add_subview(child.get(), place, relative_to);
  return child->serial();
}

}  // namespace

TEST(StandinView, PlacesBelowAboveAndNextToARelativeView) {
  auto parent = ak::make<ak::View>();
  add_named(*parent, "a");
  add_named(*parent, "b");
  add_named(*parent, "back", ak::WindowOrderingMode::below);
  ak::View* a = parent->subviews()[1].get();
  add_named(*parent, "below-a", ak::WindowOrderingMode::below, a);
  add_named(*parent, "above-a", ak::WindowOrderingMode::above, a);
  EXPECT_EQ(identifiers(*parent), (std::vector<std::string>{"back", "below-a", "a", "above-a", "b"}));
}

TEST(StandinView, SuperviewOwnsItsSubviews) {
  const std::size_t live_before = ak::live_object_count();
  auto parent = ak::make<ak::View>();
  const auto child_serial = add_named(*parent, "child");
  ak::View* child = parent->subviews()[0].get();
  EXPECT_EQ(child->retain_count(), 1);
  EXPECT_EQ(child->superview(), parent.get());

  // Moving keeps the view alive even though the old superview held the only reference.
  auto other = ak::make<ak::View>();
  other->add_subview(child);
  EXPECT_TRUE(identifiers(*parent).empty());
  EXPECT_EQ(identifiers(*other), std::vector<std::string>{"child"});
  EXPECT_EQ(child->retain_count(), 1);
  EXPECT_EQ(child->superview(), other.get());

  // A copy of the list keeps a removed view alive until the copy goes.
  {
    auto copy = other->subviews();
    copy[0]->remove_from_superview();
    EXPECT_NE(ak::find_live_object(child_serial), nullptr);
    EXPECT_EQ(copy[0]->superview(), nullptr);
  }
  EXPECT_EQ(ak::find_live_object(child_serial), nullptr);

  // A freed superview releases what it held.
  const auto orphan_serial = add_named(*other, "orphan");
  other = {};
  EXPECT_EQ(ak::find_live_object(orphan_serial), nullptr);
  parent = {};
  EXPECT_EQ(ak::live_object_count(), live_before);
}

TEST(StandinView, BoundsAreTheFrameSizeAtTheOrigin) {
  auto view = ak::make<ak::View>(ak::Rect{40, 30, 800, 600});
  ak::Rect b = view->bounds();
  EXPECT_EQ(std::tie(b.x, b.y, b.width, b.height), std::make_tuple(0.0, 0.0, 800.0, 600.0));
}

TEST(StandinImage, RunsItsHandlerInARecordingContextOnly) {
  auto image = ak::make<ak::Image>(ak::Size{5, 5}, false, [](ak::Rect r) {
    ak::Color::black().set();
    ak::BezierPath::rounded_rect(r, 2, 3).fill();
    return true;
  });
  ak::Image::DrawResult result = image->draw({0, 0, 9, 7});
  EXPECT_TRUE(result.ok);
  ASSERT_EQ(result.record.fills.size(), 1u);
  const ak::FillRecord& fill = result.record.fills[0];
  EXPECT_EQ(std::tie(fill.rect.width, fill.rect.height, fill.x_radius, fill.y_radius), std::make_tuple(9.0, 7.0, 2.0, 3.0));
  EXPECT_EQ(fill.color, "black");

  // Outside a drawing pass there is nowhere to draw.
  ak::BezierPath::rounded_rect({0, 0, 1, 1}, 0, 0).fill();
  ak::Image::DrawResult again = image->draw({0, 0, 1, 1});
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.record.fills.size(), 1u);
}

TEST(StandinAppearance, KnowsOnlyItsOwnNames) {
  EXPECT_EQ(ak::Appearance::named(ak::appearance_name_dark_aqua)->name(), "NSAppearanceNameDarkAqua");
  EXPECT_FALSE(ak::Appearance::named("NoSuchAppearance"));
}

TEST(StandinSystemVersion, ComparesMajorMinorPatchInOrder) {
  const ak::OperatingSystemVersion saved = ak::operating_system_version();
  ak::set_operating_system_version({26, 0, 1});
  const struct {
    ak::OperatingSystemVersion asked;
    bool at_least;
  } cases[] = {{{26, 0, 0}, true}, {{26, 0, 1}, true}, {{26, 0, 2}, false}, {{25, 99, 99}, true}, {{26, 1, 0}, false}, {{27, 0, 0}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ak::is_operating_system_at_least(c.asked), c.at_least) << c.asked.major << "." << c.asked.minor << "." << c.asked.patch;
  }
  ak::set_operating_system_version(saved);
}
