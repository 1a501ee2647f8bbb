#pragma once
#include <string>
#include <string_view>

#include "appkit_standin/object.h"

namespace tirsano::appkit {

inline constexpr std::string_view appearance_name_aqua = "NSAppearanceNameAqua";
inline constexpr std::string_view appearance_name_dark_aqua = "NSAppearanceNameDarkAqua";

class Appearance : public Object {
 public:
  // An empty reference for a name the toolkit does not know.
  static Ref<Appearance> named(std::string_view name);

  const std::string& name() const { return name_; }

 private:
  explicit Appearance(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace tirsano::appkit
