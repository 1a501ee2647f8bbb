#include "engine/soniox_continuation_context.h"

#include <algorithm>
#include <vector>

#include "common/py_text.h"
#include "common/text.h"
#include "engine/soniox_context.h"

namespace tirsano::engine {
namespace {

using common::member_or_null;
using common::py_str_if_set;

constexpr std::size_t kFirstBlankLimit = 80;

bool is_boundary_marker(const std::string& trimmed) { return trimmed == "<end>" || trimmed == "<fin>"; }

bool is_sentence_mark(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

std::int64_t length_of(std::string_view s) { return static_cast<std::int64_t>(common::codepoint_length(s)); }

// Pieces of one collapsed line, split at each blank that follows a mark.
void append_utterances(const std::u32string& line, std::vector<std::u32string>& out) {
  std::u32string current;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == U' ' && i > 0 && is_sentence_mark(line[i - 1])) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += line[i];
  }
  if (!current.empty()) out.push_back(std::move(current));
}

}  // namespace

bool _is_original_speech_token(const ordered_json& token) {
  if (!token.is_object()) return false;
  if (!common::py_truthy(member_or_null(token, "is_final"))) return false;
  const std::string status = common::to_lower(common::trim(py_str_if_set(member_or_null(token, "translation_status"))));
  return status != "translation";
}

std::string build_continuation_text(const ordered_json& finalized_tokens, std::int64_t max_chars,
                                    std::int64_t max_utterances, std::int64_t max_words) {
  max_chars = std::max<std::int64_t>(1, max_chars);
  max_utterances = std::max<std::int64_t>(1, max_utterances);
  max_words = std::max<std::int64_t>(1, max_words);

  std::string rendered;
  if (finalized_tokens.is_array()) {
    for (const auto& token : finalized_tokens) {
      if (!_is_original_speech_token(token)) continue;
      std::string text = py_str_if_set(member_or_null(token, "text"));
      if (text.empty()) continue;
      if (is_boundary_marker(common::trim(text))) {
        rendered += '\n';
      } else {
        rendered += text;
      }
    }
  }
  const std::u32string whole = common::utf8_decode(common::trim(rendered));
  if (whole.empty()) return {};

  std::vector<std::u32string> utterances;
  std::size_t begin = 0;
  while (begin <= whole.size()) {
    std::size_t end = whole.find(U'\n', begin);
    if (end == std::u32string::npos) end = whole.size();
    const std::string line = common::collapse_ws(common::utf8_encode(whole.substr(begin, end - begin)));
    if (!line.empty()) append_utterances(common::utf8_decode(line), utterances);
    begin = end + 1;
  }
  if (utterances.empty()) return {};

  const std::size_t keep = std::min<std::size_t>(utterances.size(), static_cast<std::size_t>(max_utterances));
  std::u32string joined;
  for (std::size_t i = utterances.size() - keep; i < utterances.size(); ++i) {
    if (!joined.empty()) joined += U' ';
    joined += utterances[i];
  }
  return _trim_tail_on_word_boundary(common::utf8_encode(joined), max_chars, max_words);
}

std::string _trim_tail_on_word_boundary(std::string_view text, std::int64_t max_chars, std::int64_t max_words) {
  const std::size_t char_limit = static_cast<std::size_t>(std::max<std::int64_t>(1, max_chars));
  const std::size_t word_limit = static_cast<std::size_t>(std::max<std::int64_t>(1, max_words));

  std::vector<std::string> words = common::split_ws(text);
  if (words.empty()) return {};
  if (words.size() > word_limit) words.erase(words.begin(), words.end() - static_cast<std::ptrdiff_t>(word_limit));
  std::u32string value;
  for (const auto& word : words) {
    if (!value.empty()) value += U' ';
    value += common::utf8_decode(word);
  }
  if (value.size() <= char_limit) return common::utf8_encode(value);

  value.erase(0, value.size() - char_limit);
  const std::size_t first_space = value.find(U' ');
  if (first_space != std::u32string::npos && first_space < std::min(kFirstBlankLimit, value.size() - 1)) {
    value.erase(0, first_space + 1);
  }
  return common::trim(common::utf8_encode(value));
}

std::int64_t _non_text_context_chars(const ordered_json& context) {
  try {
    ordered_json copy = context;
    if (copy.is_object()) copy.erase("text");
    common::JsonStyle compact;
    compact.item_separator = ",";
    compact.key_separator = ":";
    compact.ensure_ascii = false;
    return length_of(common::dump_json(copy, compact));
  } catch (...) {
    return 0;
  }
}

ordered_json context_with_continuation(const ordered_json& base_context, const ordered_json& finalized_tokens) {
  ordered_json context = normalize_soniox_context(base_context);
  std::string continuation = build_continuation_text(finalized_tokens);
  if (continuation.empty()) return context;

  const std::string existing_text = common::trim(py_str_if_set(member_or_null(context, "text")));
  const std::string separator = existing_text.empty() ? "" : "\n\n";
  const std::string heading(_RECENT_TRANSCRIPT_HEADING);
  std::string suffix = separator + heading + continuation;

  const std::int64_t available = SAFE_CONTEXT_CHAR_LIMIT - _non_text_context_chars(context);
  const std::int64_t existing_length = length_of(existing_text);
  if (available <= existing_length) return context;
  const std::int64_t remaining = available - existing_length;

  if (length_of(suffix) > remaining) {
    const std::int64_t continuation_budget = remaining - length_of(separator) - length_of(heading);
    if (continuation_budget <= 0) return context;
    continuation = _trim_tail_on_word_boundary(continuation, continuation_budget, DEFAULT_CONTINUATION_MAX_WORDS);
    if (continuation.empty()) return context;
    suffix = separator + heading + continuation;
  }
  context["text"] = existing_text + suffix;
  return context;
}

}  // namespace tirsano::engine
