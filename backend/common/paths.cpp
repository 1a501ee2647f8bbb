#include "common/paths.h"

namespace tirsano::common {

std::string join_path(std::string_view left, std::string_view right) {
  std::string out(left);
  if (!out.empty() && out.back() != '/') out += '/';
  out += right;
  return out;
}

}  // namespace tirsano::common
