#include "appkit_standin/appearance.h"

namespace tirsano::appkit {

Ref<Appearance> Appearance::named(std::string_view name) {
  if (name != appearance_name_aqua && name != appearance_name_dark_aqua) return {};
  return Ref<Appearance>::adopt(new Appearance(std::string(name)));
}

}  // namespace tirsano::appkit
