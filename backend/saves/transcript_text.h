#pragma once
// The normal form of transcript and metadata text.
#include <string>
#include <string_view>

#include "common/json_output.h"

namespace tirsano::saves {

using ordered_json = common::ordered_json;

// Empty for values that read as empty (null, false, zero, "", [] and {});
// otherwise the value's text form with every run of white space made one
// space and the ends trimmed. Never fails.
std::string _normalize_whitespace(const ordered_json& value);
std::string _normalize_whitespace(std::string_view text);

}  // namespace tirsano::saves
