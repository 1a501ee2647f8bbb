#include "engine/soniox_context.h"

#include <vector>

#include "common/json_parse.h"
#include "common/output.h"
#include "common/py_text.h"
#include "common/text.h"

namespace tirsano::engine {
namespace {

using common::member_or_null;
using common::py_str_if_set;
using common::trim;

// The elements a list member yields: an array's items, a text's characters,
// an object's member names; an empty value yields nothing.
std::vector<ordered_json> walk(const ordered_json& value, const char* name) {
  std::vector<ordered_json> out;
  if (!common::py_truthy(value)) return out;
  if (value.is_array()) {
    out.assign(value.begin(), value.end());
  } else if (value.is_string()) {
    for (char32_t c : common::utf8_decode(value.get_ref<const std::string&>()))
      out.emplace_back(common::utf8_encode(std::u32string(1, c)));
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) out.emplace_back(it.key());
  } else {
    throw SonioxContextTypeError(std::string("context member \"") + name + "\" must be a list, not " + value.dump());
  }
  return out;
}

// [{first: ..., second: ...}] from the object elements whose two members both
// have a non-empty trimmed text form.
ordered_json normalize_pairs(const ordered_json& value, const char* name, const char* first, const char* second) {
  ordered_json out = ordered_json::array();
  for (const auto& item : walk(value, name)) {
    if (!item.is_object()) continue;
    std::string a = trim(py_str_if_set(member_or_null(item, first)));
    std::string b = trim(py_str_if_set(member_or_null(item, second)));
    if (a.empty() || b.empty()) continue;
    ordered_json pair = ordered_json::object();
    pair[first] = std::move(a);
    pair[second] = std::move(b);
    out.push_back(std::move(pair));
  }
  return out;
}

}  // namespace

ordered_json normalize_soniox_context(const ordered_json& raw_context) {
  ordered_json result = ordered_json::object();
  if (!raw_context.is_object()) return result;

  ordered_json general = normalize_pairs(member_or_null(raw_context, "general"), "general", "key", "value");
  if (!general.empty()) result["general"] = std::move(general);

  const ordered_json& text = member_or_null(raw_context, "text");
  if (text.is_string()) {
    std::string trimmed = trim(text.get_ref<const std::string&>());
    if (!trimmed.empty()) result["text"] = std::move(trimmed);
  }

  ordered_json terms = ordered_json::array();
  for (const auto& item : walk(member_or_null(raw_context, "terms"), "terms")) {
    std::string term = trim(py_str_if_set(item));
    if (!term.empty()) terms.push_back(std::move(term));
  }
  if (!terms.empty()) result["terms"] = std::move(terms);

  ordered_json translation_terms =
      normalize_pairs(member_or_null(raw_context, "translation_terms"), "translation_terms", "source", "target");
  if (!translation_terms.empty()) result["translation_terms"] = std::move(translation_terms);
  return result;
}

ordered_json parse_soniox_context_json(const std::optional<std::string>& raw_json) {
  if (!raw_json || raw_json->empty()) return ordered_json::object();
  // A byte-order mark is not JSON white space; the reader would skip it.
  if (common::starts_with(*raw_json, "\xEF\xBB\xBF")) return ordered_json::object();
  // A stray invalid byte costs one U+FFFD, not the user's whole context.
  const auto value = common::try_parse_outside_json(common::utf8_sanitize(*raw_json));
  if (!value) return ordered_json::object();
  try {
    return normalize_soniox_context(*value);
  } catch (const SonioxContextTypeError& e) {
    common::write_stderr_line(std::string("[warn] Ignoring --context-json: ") + e.what());
    return ordered_json::object();
  }
}

}  // namespace tirsano::engine
