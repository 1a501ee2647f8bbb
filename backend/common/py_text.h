#pragma once
// The text forms and truth test that values coming from outside (provider
// tokens, the user's context, control maps) are read with: the same results
// the shell-side tooling produces for str(), repr() and bool() of JSON values,
// so a context or transcript renders identically on both sides.
#include <string>

#include "common/json_output.h"

namespace tirsano::common {

// False for null, false, zero (either sign, integer or real), "", [] and {};
// true for everything else (" ", true, NaN, any non-zero number).
bool py_truthy(const ordered_json& value);

// str(): a text is itself; null "None"; true/false "True"/"False"; integers
// in decimal; reals as py_float_repr; arrays and objects as their repr.
std::string py_str(const ordered_json& value);

// repr(): texts quoted ('...' unless the text holds ' and no "), with
// backslash escapes for the quote, "\\", \t \n \r and unprintable characters;
// containers as "[a, b]" and "{'k': v}" ("..." below 256 levels of
// nesting); everything else as py_str.
std::string py_repr(const ordered_json& value);

// "" when the value is not truthy, else py_str(value): how a member that may
// be missing, null or of any kind is read as text.
std::string py_str_if_set(const ordered_json& value);

// The member `key` of an object, or null when the value is not an object or
// lacks the member; never inserts.
const ordered_json& member_or_null(const ordered_json& object, const std::string& key);

}  // namespace tirsano::common
