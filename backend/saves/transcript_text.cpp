#include "saves/transcript_text.h"

#include "common/py_text.h"
#include "common/text.h"

namespace tirsano::saves {

std::string _normalize_whitespace(const ordered_json& value) {
  if (!common::py_truthy(value)) return "";
  if (value.is_string()) return common::collapse_ws(value.get_ref<const std::string&>());
  return common::collapse_ws(common::py_str(value));
}

std::string _normalize_whitespace(std::string_view text) { return common::collapse_ws(text); }

}  // namespace tirsano::saves
