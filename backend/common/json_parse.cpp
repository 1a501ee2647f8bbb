#include "common/json_parse.h"

#include "common/json_verbatim.h"

namespace tirsano::common {
namespace {

// The byte offset where nesting first goes past the bound, or none. Brackets
// inside strings do not count; text that is not JSON is left to the parser.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

void refuse_too_deep(std::string_view text) {
  if (const auto at = too_deep_at(text)) {
    throw ordered_json::parse_error::create(
        101, *at + 1, "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", nullptr);
  }
}

}  // namespace

ordered_json parse_outside_json(std::string_view text) {
  refuse_too_deep(text);
  return ordered_json::parse(text);
}

ordered_json parse_outside_json_replacing_lone_surrogates(std::string_view text) {
  refuse_too_deep(text);
  // The replacement is as long as the escape, so an error's offset still
  // points into `text`.
  if (const std::optional<std::string> replaced = replace_lone_surrogates(text))
    return ordered_json::parse(*replaced);
  return ordered_json::parse(text);
}

ordered_json parse_outside_json_verbatim(std::string_view text) {
  refuse_too_deep(text);
  const std::optional<std::string> marked = mark_verbatim_parts(text);
  if (!marked) return ordered_json::parse(text);
  return read_marked_json(*marked);
}

json parse_outside_sorted_json(std::string_view text) {
  refuse_too_deep(text);
  return json::parse(text);
}

std::optional<ordered_json> try_parse_outside_json(std::string_view text) {
  if (too_deep_at(text)) return std::nullopt;
  ordered_json value = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace tirsano::common
