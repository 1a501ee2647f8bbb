#include "engine/language_filter.h"

#include "common/py_text.h"

namespace tirsano::engine {

ordered_json maybe_filter_tokens_to_single_language(ordered_json tokens, const LanguageFilterArgs& args) {
  if (!args.language_hard_filter || !args.language_hints_strict) return tokens;
  std::vector<const std::string*> allowed;
  for (const auto& hint : args.language_hints) {
    if (!hint.empty() && hint != "*" && hint != "auto") allowed.push_back(&hint);
  }
  if (allowed.size() != 1 || !tokens.is_array()) return tokens;
  const std::string& language = *allowed.front();

  ordered_json out = ordered_json::array();
  for (auto& token : tokens) {
    if (token.is_object()) {
      const ordered_json& value = common::member_or_null(token, "language");
      if (common::py_truthy(value) && common::py_str(value) != language) continue;
    }
    out.push_back(std::move(token));
  }
  return out;
}

}  // namespace tirsano::engine
