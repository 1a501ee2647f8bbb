#pragma once
// JSON values written as text, for tables of cases.
#include "common/json_output.h"

namespace tirsano::testing {

inline common::ordered_json j(const char* text) { return common::ordered_json::parse(text); }

}  // namespace tirsano::testing
