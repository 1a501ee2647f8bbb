#pragma once
// Paths handled as text, without asking the file system.
#include <string>
#include <string_view>

namespace tirsano::common {

// `left` + "/" + `right`, without doubling a "/" that ends `left`; `right`
// alone when `left` is empty.
std::string join_path(std::string_view left, std::string_view right);

}  // namespace tirsano::common
