#pragma once
// The provider's endpoint marker among its tokens.
#include <string>

#include "common/json_output.h"

namespace tirsano::engine {

// A token whose `text` is "<end>". It keeps the provider's own time on its
// connection (it is never moved onto the session timeline), so no earliest
// start on that timeline takes it into account.
inline bool is_end_token(const common::ordered_json& token) {
  auto it = token.find("text");
  return it != token.end() && it->is_string() && it->get_ref<const std::string&>() == "<end>";
}

}  // namespace tirsano::engine
